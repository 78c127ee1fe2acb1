// A stand-in collector for tests: sleeps until signalled. With
// FAKE_COLLECTOR_IGNORE_TERM=1 in its environment it ignores SIGTERM.
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

int main(int argc, char** argv) {
  const char* ignore = getenv("FAKE_COLLECTOR_IGNORE_TERM");
  if (ignore && strcmp(ignore, "1") == 0) signal(SIGTERM, SIG_IGN);
  printf("fake collector started:");
  for (int i = 1; i < argc; ++i) printf(" %s", argv[i]);
  printf("\n");
  fflush(stdout);
  for (;;) pause();
}
