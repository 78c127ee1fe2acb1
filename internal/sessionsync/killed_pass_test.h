// Test support for the session collectors' tests, included by test sources
// only: a pass run in a child process that is killed part way, at a chosen
// reading of the pass's save clock.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>

#include "internal/sessionsync/pass.h"

namespace wispen::sessionsync::testsupport {

// Runs `pass` in a child process whose save clock moves `step_ms` with each
// reading, and which is killed (SIGKILL) when the clock is read for the
// `kill_at`-th time (from 0). The clock is read when a pass begins and after
// each store file that moved its cursor, once its events are in the log.
// Fails unless the child died of that kill.
inline ::testing::AssertionResult PassKilledAtClockRead(int kill_at, int step_ms,
                                                        const std::function<void()>& pass) {
  const pid_t pid = ::fork();
  if (pid < 0) return ::testing::AssertionFailure() << "fork failed";
  if (pid == 0) {
    int calls = 0;
    std::chrono::steady_clock::time_point now{};
    SaveClock = [&] {
      if (calls++ == kill_at) ::raise(SIGKILL);
      now += std::chrono::milliseconds(step_ms);
      return now;
    };
    pass();
    ::_exit(0);
  }
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid) return ::testing::AssertionFailure() << "waitpid failed";
  if (!WIFSIGNALED(status) || WTERMSIG(status) != SIGKILL) {
    return ::testing::AssertionFailure()
           << "the pass was not killed (wait status " << status << ")";
  }
  return ::testing::AssertionSuccess();
}

}  // namespace wispen::sessionsync::testsupport
