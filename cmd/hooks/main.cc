// wispen-hooks: the hook handler that agent runtimes run on every hook with
// their JSON payload on standard input. A thin entry: the handler lives in
// internal/hookhandler, shared with the devkit.
#include <string>
#include <vector>

#include "internal/hookhandler/hookhandler.h"

int main(int argc, char** argv) {
  wispen::hookhandler::ArmDeadline();
  std::vector<std::string> args(argv + 1, argv + argc);
  return wispen::hookhandler::Main(args, WISPEN_HOOKS_VERSION);
}
