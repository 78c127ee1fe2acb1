#include <fcntl.h>
#include <unistd.h>

#include <filesystem>

#include "internal/runtimelog/config/config.h"
#include "internal/sessionsync/sessionsync.h"
#include "lib/context/context.h"
#include "lib/sys/sys.h"
#include "pkg/morvellanobserve/filelock/filelock.h"

namespace wispen::sessionsync {

namespace fs = std::filesystem;

std::string DefaultEndpointSweepLockPath(bool user_mode) {
  return (runtimelog::config::BaseDir(user_mode) / "state" / "session-sweep.lock").string();
}

SweepLock& SweepLock::operator=(SweepLock&& other) noexcept {
  if (this != &other) {
    Release();
    fd_ = std::move(other.fd_);
    lock_ = other.lock_;
  }
  return *this;
}

void SweepLock::Release() {
  if (!fd_) return;
  (void)lock_.Release();
  (void)fd_.Close("session sync lock");
}

Error WithSystemPrivilegeHint(Error err, bool user_mode) {
  if (user_mode || !errors::Is(err, sys::ErrPermission)) return err;
  // Joined rather than re-worded, so callers can still find the cause.
  return errors::Join(
      {std::move(err), errors::New("this changes the system-mode install and needs elevated "
                                   "privileges; run this as root (for example with sudo)")});
}

Result<SweepLock> AcquireEndpointSweepLock(bool user_mode, std::chrono::milliseconds wait) {
  const fs::path path = EndpointSweepLockPath(user_mode);
  if (auto s = sys::MkdirAll(path.parent_path(), 0700); !s) {
    return WithSystemPrivilegeHint(
        errors::Wrap(s.error(), "could not create the session sync lock directory"), user_mode);
  }
  sys::Fd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!fd) {
    return WithSystemPrivilegeHint(
        errors::Wrap(sys::ErrnoError(errno, "open", path), "could not open the session sync lock"),
        user_mode);
  }
  Result<morvellanobserve::filelock::Lock> lock =
      wait > std::chrono::milliseconds::zero()
          ? morvellanobserve::filelock::ExclusiveContext(
                context::Context::WithTimeout(context::Context::Background(), wait), fd.get())
          : morvellanobserve::filelock::TryExclusive(fd.get());
  if (!lock) return Error(ErrSweepRunning);  // fd closes here
  return SweepLock(std::move(fd), *lock);
}

// The replaceable entry points declared in sessionsync.h, defined once here
// rather than in every file that includes it.
std::function<std::string(bool)> EndpointSweepLockPath = DefaultEndpointSweepLockPath;

}  // namespace wispen::sessionsync
