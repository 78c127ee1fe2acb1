// A stand-in log shipper for the forwarder tests. It prints its arguments
// and the FORWARDER_* variables of its environment, then sleeps until
// signalled. When the file given after --config holds "exit N" it exits at
// once with status N instead.
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

extern char** environ;

int main(int argc, char** argv) {
  const char* config = nullptr;
  for (int i = 1; i + 1 < argc; ++i) {
    if (strcmp(argv[i], "--config") == 0) config = argv[i + 1];
  }
  printf("fake shipper started:");
  for (int i = 1; i < argc; ++i) printf(" %s", argv[i]);
  printf("\n");
  for (char** e = environ; *e; ++e) {
    if (strncmp(*e, "FORWARDER_", 10) == 0) printf("env %s\n", *e);
  }
  fflush(stdout);
  if (config) {
    FILE* f = fopen(config, "r");
    if (f) {
      int code = 0;
      if (fscanf(f, "exit %d", &code) == 1) {
        fclose(f);
        return code;
      }
      fclose(f);
    }
  }
  for (;;) pause();
}
