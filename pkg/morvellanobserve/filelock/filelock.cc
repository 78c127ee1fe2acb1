#include "pkg/morvellanobserve/filelock/filelock.h"

#include <sys/file.h>

#include <cerrno>

#include "lib/sys/sys.h"

namespace wispen::morvellanobserve::filelock {

namespace detail {
struct LockAccess {
  static Lock Make(int fd) { return Lock(fd); }
};
}  // namespace detail

namespace {

constexpr auto kRetryEvery = std::chrono::milliseconds(10);

Error FlockError(int e) { return sys::ErrnoError(e, "flock"); }

// One flock call, retried only when a signal interrupted it.
int Flock(int fd, int how) {
  int rc;
  do {
    rc = ::flock(fd, how);
  } while (rc != 0 && errno == EINTR);
  return rc;
}

Result<Lock> Acquire(int fd, int how) {
  if (fd < 0) return FlockError(EINVAL);
  if (Flock(fd, how) != 0) return FlockError(errno);
  return detail::LockAccess::Make(fd);
}

Result<Lock> LockContext(const context::Context& ctx, int fd, int how) {
  if (fd < 0) return FlockError(EINVAL);
  for (;;) {
    if (auto st = ctx.Err(); !st) return st.error();
    auto lock = Acquire(fd, how | LOCK_NB);
    if (lock) {
      if (auto st = ctx.Err(); !st) {
        (void)lock->Release();
        return st.error();
      }
      return lock;
    }
    if (!IsContention(lock.error())) return lock.error();
    if (ctx.WaitFor(kRetryEvery)) return ctx.Err().error();
  }
}

}  // namespace

Status Lock::Release() {
  if (fd_ < 0 || released_) return {};
  released_ = true;
  if (Flock(fd_, LOCK_UN) != 0) return FlockError(errno);
  return {};
}

Result<Lock> Exclusive(int fd) { return Acquire(fd, LOCK_EX); }
Result<Lock> Shared(int fd) { return Acquire(fd, LOCK_SH); }
Result<Lock> TryExclusive(int fd) { return Acquire(fd, LOCK_EX | LOCK_NB); }

Result<Lock> ExclusiveContext(const context::Context& ctx, int fd) {
  return LockContext(ctx, fd, LOCK_EX);
}

Result<Lock> SharedContext(const context::Context& ctx, int fd) {
  return LockContext(ctx, fd, LOCK_SH);
}

bool IsContention(const Error& err) {
  int e = errors::ErrnoOf(err);
  return e == EWOULDBLOCK || e == EAGAIN;
}

}  // namespace wispen::morvellanobserve::filelock
