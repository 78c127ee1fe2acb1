/* The reference for a hook call: a statically linked program that reads the
 * payload on standard input, takes the runtime log's lock (the lock file
 * beside the log, as the handler does), appends one prepared line with one
 * write and exits. Usage: bench_c_appender LOG LINE_FILE */
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <unistd.h>

static char buf[1 << 20];

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  while (read(0, buf, sizeof buf) > 0) {
  }
  int in = open(argv[2], O_RDONLY | O_CLOEXEC);
  if (in < 0) return 1;
  ssize_t n = read(in, buf, sizeof buf);
  close(in);
  if (n <= 0) return 1;
  size_t len = strlen(argv[1]);
  char lock_path[4096];
  if (len + 6 > sizeof lock_path) return 1;
  for (size_t i = 0; i < len; ++i) lock_path[i] = argv[1][i];
  const char suffix[] = ".lock";
  for (size_t i = 0; i < sizeof suffix; ++i) lock_path[len + i] = suffix[i];
  int lock = open(lock_path, O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (lock < 0 || flock(lock, LOCK_EX) != 0) return 1;
  int log = open(argv[1], O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (log < 0) return 1;
  int ok = write(log, buf, (size_t)n) == n;
  close(log);
  flock(lock, LOCK_UN);
  close(lock);
  return ok ? 0 : 1;
}
