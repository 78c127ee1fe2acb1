/* The reference for process start-up: a statically linked "hello". */
#include <unistd.h>

int main(void) {
  (void)!write(1, "hello\n", 6);
  return 0;
}
