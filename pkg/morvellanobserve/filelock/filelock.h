// Advisory whole-file locks on open files (flock(2)): exclusive or shared,
// blocking, one attempt, or retried until a context ends. Locks are per open
// file, so two opens in one process exclude each other like two processes.
// Depends on lib/errors, lib/sys and lib/context only.
#pragma once

#include "lib/context/context.h"
#include "lib/errors/errors.h"

namespace wispen::morvellanobserve::filelock {

namespace detail {
struct LockAccess;
}  // namespace detail

// A held lock on a file the caller keeps open. Releasing does not close the
// file; closing the file also ends the lock. Belongs to one task.
class Lock {
 public:
  Lock() = default;
  // The descriptor the lock was taken on, or -1.
  int fd() const { return fd_; }
  bool released() const { return released_; }
  // Unlocks once and returns the unlock's error. A lock without a file, or one
  // already released, does nothing and succeeds.
  Status Release();

 private:
  friend struct detail::LockAccess;
  explicit Lock(int fd) : fd_(fd) {}
  int fd_ = -1;
  bool released_ = false;
};

// Blocks until the exclusive / shared lock is held.
Result<Lock> Exclusive(int fd);
Result<Lock> Shared(int fd);
// One attempt: when another holder has the file, fails at once with the
// system's contention error (EWOULDBLOCK; see IsContention).
Result<Lock> TryExclusive(int fd);
// Retries every 10 ms until the lock is held or the context ends; then fails
// with the context's error (context::ErrCanceled / ErrDeadlineExceeded). An
// already ended context fails without trying.
Result<Lock> ExclusiveContext(const context::Context& ctx, int fd);
Result<Lock> SharedContext(const context::Context& ctx, int fd);

// A negative descriptor (no file) makes every operation above fail with
// EINVAL before anything else is tried. Errors are the system's own, unwrapped.

// True when the error is the lock-contention error of a one-shot attempt.
bool IsContention(const Error& err);

}  // namespace wispen::morvellanobserve::filelock
