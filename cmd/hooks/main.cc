// wispen-hooks: the hook handler that agent runtimes run on every hook with
// their JSON payload on standard input. It must start fast: nothing heavy is
// built before it is needed.
#include <cstdio>
#include <cstring>

int main(int argc, char** argv) {
  if (argc > 1 && std::strcmp(argv[1], "--version") == 0) {
    std::fputs("wispen-hooks\n", stdout);
    return 0;
  }
  // `version`: the build's version string, the same as the CLI's.
  if (argc > 1 && std::strcmp(argv[argc - 1], "version") == 0) {
    std::fputs(WISPEN_HOOKS_VERSION "\n", stdout);
    return 0;
  }
  // Drain the payload so the runtime never blocks writing to us.
  char buf[65536];
  while (std::fread(buf, 1, sizeof buf, stdin) > 0) {
  }
  return 0;
}
