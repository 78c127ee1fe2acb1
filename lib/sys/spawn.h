// Starting a long-running program with chosen standard streams, environment
// and working folder, and reading a wait status: for callers that keep the
// process and reap it themselves (RunProgram runs to completion instead).
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

#include "lib/errors/errors.h"

namespace wispen::sys {

struct SpawnOptions {
  // argv[0] is the program: a path, or a bare name looked up on PATH.
  std::vector<std::string> argv;
  // "NAME=value" entries; without it this process's environment.
  std::optional<std::vector<std::string>> env;
  // Empty: this process's working folder.
  std::string dir;
  // Descriptors given to the program as its standard output and error; -1
  // gives it /dev/null. Standard input is always /dev/null.
  int stdout_fd = -1;
  int stderr_fd = -1;
};

// Starts the program with no signal blocked and default dispositions of
// SIGPIPE, SIGINT and SIGTERM. A program that cannot be found or started
// fails with "fork/exec PROGRAM: reason".
Result<pid_t> Spawn(const SpawnOptions& options);

// A wait status as text: none for exit status 0, "exit status N",
// "signal: killed", "signal: terminated", "signal: interrupt", or
// "signal: N" for other signals.
Status WaitStatusError(int status);

// Waits for a child of this process (EINTR retried); the wait status, or
// the waitpid error.
Result<int> WaitPid(pid_t pid);

}  // namespace wispen::sys
