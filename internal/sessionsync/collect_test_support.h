// Test support for the session collectors' tests, included by test sources
// only: a pass run in a child process that is killed (SIGKILL) right after
// its Nth append of the runtime log, as a crash or a power cut stops a pass.
#pragma once

#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>

#include "internal/sessionsync/sink.h"

namespace wispen::sessionsync::testsupport {

// Runs `pass` in a forked child in which AppendEvent appends as usual and
// then, at the `kill_after`-th append, kills the child. True when the child
// died of a signal; false when the fork failed or the child ended by itself
// (the pass made fewer appends).
inline bool PassKilledAfterAppends(int kill_after, const std::function<void()>& pass) {
  const pid_t pid = ::fork();
  if (pid < 0) return false;
  if (pid == 0) {
    int appended = 0;
    AppendEvent = [&](const morvellanobserve::Event& e, const AppendOptions& o) -> Status {
      Status s = DefaultAppendEvent(e, o);
      if (++appended == kill_after) ::kill(::getpid(), SIGKILL);
      return s;
    };
    pass();
    ::_exit(0);
  }
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid) return false;
  return WIFSIGNALED(status);
}

}  // namespace wispen::sessionsync::testsupport
