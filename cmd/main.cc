// wispen: the endpoint agent's one console executable. It only runs the
// command tree; every way out goes through Execute or exitProcess.
#include "cmd/root.h"

int main(int argc, char** argv) {
  wispen::cmd::Execute(argc, argv);
  return 0;
}
