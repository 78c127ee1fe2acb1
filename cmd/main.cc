// wispen: the endpoint agent's one console executable.
#include <cstdio>
#include <cstring>

#include "cmd/version.h"

int main(int argc, char** argv) {
  if (argc > 1 && std::strcmp(argv[1], "version") == 0) {
    std::printf("wispen version %s (%s) built on %s\n", wispen::cmd::kBuildVersion,
                wispen::cmd::kBuildCommit, wispen::cmd::kBuildTime);
    return 0;
  }
  std::printf("wispen\n");
  return 0;
}
