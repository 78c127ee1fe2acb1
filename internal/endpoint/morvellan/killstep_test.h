// Runs an operation in a child process that kills itself with SIGKILL at
// one durable write step after another (atomicfile::StepHook), for tests of
// what a crash at each step leaves behind.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/atomicfile/atomicfile.h"

namespace wispen::endpoint::morvellan::killstep {

// Runs `op` in a forked child that is killed at its `n`-th write step
// (counting from 1). True when the child finished before reaching it; the
// child exits with status 1 when `op` returns false. The steps the child
// passed are appended to `steps` through a pipe, so a failure names where
// the kill came.
inline bool RunKilledAt(int n, const std::function<bool()>& op, std::string* last_step = nullptr) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "pipe failed";
    return true;
  }
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    int count = 0;
    atomicfile::StepHook = [&](std::string_view step, const std::filesystem::path& target) {
      std::string note = std::string(step) + " " + target.filename().string() + "\n";
      (void)!::write(fds[1], note.data(), note.size());
      if (++count == n) ::raise(SIGKILL);
    };
    const bool ok = op();
    ::_exit(ok ? 0 : 1);
  }
  ::close(fds[1]);
  std::string notes;
  char buf[512];
  for (ssize_t got; (got = ::read(fds[0], buf, sizeof buf)) > 0;) notes.append(buf, size_t(got));
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (last_step) {
    std::string_view v = notes;
    if (!v.empty()) v.remove_suffix(1);
    const size_t nl = v.rfind('\n');
    *last_step = std::string(nl == std::string_view::npos ? v : v.substr(nl + 1));
  }
  if (WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) return false;
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
      << "the operation failed in the child (status " << status << ")";
  return true;
}

// Kills `op` at step 1, 2, ... until it finishes; before each round
// `prepare` sets the old state up and after each kill `check` looks at what
// is left (given the step killed at). Returns the number of steps seen.
inline int KillAtEachStep(const std::function<void()>& prepare, const std::function<bool()>& op,
                          const std::function<void(const std::string& step)>& check,
                          int limit = 200) {
  for (int n = 1; n <= limit; ++n) {
    prepare();
    std::string step;
    if (RunKilledAt(n, op, &step)) return n - 1;
    SCOPED_TRACE("killed at step " + std::to_string(n) + " (" + step + ")");
    check(step);
    if (::testing::Test::HasFatalFailure()) return n;
  }
  ADD_FAILURE() << "the operation did not finish within " << limit << " steps";
  return limit;
}

}  // namespace wispen::endpoint::morvellan::killstep
