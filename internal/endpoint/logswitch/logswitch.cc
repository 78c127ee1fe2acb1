#include "internal/endpoint/logswitch/logswitch.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "internal/endpoint/logswitch/logswitch_detail.h"
#include "internal/runtimelog/loggroup/loggroup.h"
#include "internal/runtimelog/sysacl/sysacl.h"
#include "lib/context/context.h"
#include "lib/sys/sys.h"
#include "pkg/morvellanobserve/filelock/filelock.h"
#include "pkg/morvellanobserve/logfile/logaccess.h"
#include "pkg/morvellanobserve/logfile/logfile.h"

namespace wispen::endpoint::logswitch {

namespace observe = morvellanobserve;

namespace {

// Replaces every file that may still be reached through a handle or a name
// from the shared days, under the log lock; then the lock file itself.
Status ReplaceLogFamily(const std::string& log_path, int64_t gid) {
  std::string dir = detail::DirOf(log_path), base = detail::BaseOf(log_path);
  std::string lock_path = log_path + ".lock";
  std::vector<Error> failures;
  {
    // A missing lock file is created (root only), so writers that start now
    // lock the same file and no line can slip past the copy.
    sys::Fd lock(
        ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600));
    if (!lock) {
      return errors::Wrap(sys::ErrnoError(errno, "open", lock_path), "lock the runtime log {}",
                          lock_path);
    }
    struct stat st;
    if (::fstat(lock.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
      return errors::Errorf("lock the runtime log {}: not a regular file", lock_path);
    }
    // Without the lock a writer could append to the old file while it is
    // copied, so the switch fails (and rolls back) instead of going on.
    auto held = observe::filelock::ExclusiveContext(
        context::Context::WithTimeout(context::Context::Background(), restrict_lock_wait),
        lock.get());
    if (!held) {
      if (errors::Is(held.error(), context::ErrDeadlineExceeded)) {
        return errors::Errorf("lock the runtime log {}: the lock was not had within {} ms",
                              lock_path, restrict_lock_wait.count());
      }
      return errors::Wrap(held.error(), "lock the runtime log {}", lock_path);
    }
    auto names = detail::ListDir(dir);
    if (!names) {
      failures.push_back(names.error());
    } else {
      for (const auto& name : *names) {
        if (sys::EqualFold(name, base + ".lock")) continue;
        if (name.find(".restrict-") != std::string::npos) continue;
        std::string path = detail::Join(dir, name);
        if (!runtimelog::sysacl::IsLogFamily(name, base)) {
          struct stat est;
          if (::lstat(path.c_str(), &est) != 0) {
            if (errno == ENOENT || errno == ENOTDIR) continue;
            failures.push_back(errors::Wrap(sys::ErrnoError(errno, "lstat", path),
                                            "read the link count of {}", path));
            continue;
          }
          if (!S_ISREG(est.st_mode) || est.st_nlink <= 1) continue;
        }
        if (auto s = detail::replaceByCopy(path, false, gid); !s) failures.push_back(s.error());
      }
    }
    // Closing the file releases the lock.
  }
  if (auto s = detail::replaceByCopy(lock_path, true, gid); !s) failures.push_back(s.error());
  if (failures.empty()) return {};
  return detail::JoinAll(std::move(failures));
}

Status FinishRestriction(const std::string& log_path, int64_t gid, bool was_restricted) {
  if (!was_restricted) {
    if (auto s = ReplaceLogFamily(log_path, gid); !s) return s;
  }
  for (auto [path, is_protected] :
       {std::pair{log_path + ".lock", true}, std::pair{log_path, false}}) {
    auto created = detail::CreateRestrictedFile(path, is_protected, gid);
    if (!created && !errors::Is(created.error(), sys::ErrExist)) return created.error();
  }
  if (auto s = observe::SetRuntimeLogAccess(log_path, observe::kLogAccessRestricted); !s) {
    return errors::Wrap(s.error(), "record the restricted mode");
  }
  if (auto s = detail::ResetRestrictedFile(observe::LogAccessMarkerPath(log_path).string(), gid);
      !s) {
    return errors::Wrap(s.error(), "secure the restricted mode marker");
  }
  return {};
}

Status secureSystemLog(const std::string& log_path) {
  std::string dir = detail::DirOf(log_path), base = detail::BaseOf(log_path);
  if (auto s = detail::SecureLogDir(dir, base); !s) return s;
  auto lock = observe::OpenRuntimeLogFile(log_path + ".lock", log_path, O_RDWR | O_CREAT);
  if (!lock) return lock.error();
  (void)lock->Close();
  auto log = observe::OpenRuntimeLogFile(log_path, log_path, O_WRONLY | O_APPEND | O_CREAT);
  if (!log) return log.error();
  if (auto s = log->Close(); !s)
    return sys::ErrnoError(errors::ErrnoOf(s.error()), "close", log_path);
  return {};
}

}  // namespace

Result<int64_t> DefaultReadersGroupID() {
  auto found = runtimelog::loggroup::Lookup(runtimelog::loggroup::kGroupName);
  if (!found) return found.error();
  if (!found->second) return errors::Errorf("the {} group does not exist", runtimelog::loggroup::kGroupName);
  return found->first;
}

Status DefaultRestrictSystemLog(const std::string& log_path, int64_t gid) {
  std::string dir = detail::DirOf(log_path), base = detail::BaseOf(log_path);
  auto group = readersGroupID();
  if (!group) return errors::Wrap(group.error(), "the log readers group");
  if (gid <= 0) gid = *group;
  bool was_restricted = observe::RuntimeLogAccessRestricted(log_path);
  auto roll_back = [&](Error failure) -> Status {
    if (was_restricted) return failure;
    if (auto s = ShareSystemLog(log_path); !s) {
      return errors::Join(
          {failure, errors::Wrap(s.error(), "restore the shared log after the failure")});
    }
    return failure;
  };
  if (auto s = detail::SecureRestrictedLogDir(dir, gid, base); !s) {
    return roll_back(errors::Wrap(s.error(), "secure the log directory {}", dir));
  }
  if (auto s = FinishRestriction(log_path, gid, was_restricted); !s) return roll_back(s.error());
  return {};
}

Status DefaultShareSystemLog(const std::string& log_path) {
  std::string dir = detail::DirOf(log_path), base = detail::BaseOf(log_path);
  bool reset = observe::RuntimeLogAccessRestricted(log_path);
  int64_t gid = -1;
  if (auto group = readersGroupID()) {
    gid = *group;
    if (!reset) reset = detail::LooksRestricted(dir, gid);
  }
  if (auto s = observe::SetRuntimeLogAccess(log_path, observe::kLogAccessShared); !s) {
    return errors::Wrap(s.error(), "remove the restricted mode marker");
  }
  if (auto s = EnsureSystemLogWritable(log_path); !s) return s;
  if (reset) {
    if (auto s = detail::ResetLogDirToShared(dir, base, gid); !s) {
      return errors::Wrap(s.error(), "give the log directory back its shared grants");
    }
  }
  return {};
}

Inspection DefaultCheckRestrictedSystemLogACL(const std::string& log_path) {
  auto group = readersGroupID();
  if (!group) {
    Inspection out;
    out.err = group.error();
    return out;
  }
  return detail::InspectRestrictedLogDir(detail::DirOf(log_path), detail::BaseOf(log_path), *group);
}

Inspection inspectSystemLog(const std::string& log_path) {
  return detail::InspectLogDir(detail::DirOf(log_path), detail::BaseOf(log_path));
}

Status EnsureSystemLogWritable(const std::string& log_path) {
  std::string dir = detail::DirOf(log_path);
  if (auto s = sys::MkdirAll(dir, 0755); !s) {
    return errors::Wrap(s.error(), "create the log directory {}", dir);
  }
  // Changed through a descriptor opened without following a link: a link
  // planted in the directory's place is left to secureSystemLog to remove.
  sys::Fd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (fd && ::fchmod(fd.get(), 0755) != 0) {
    return errors::Wrap(sys::ErrnoError(errno, "chmod", dir),
                        "make the log directory {} traversable", dir);
  }
  if (!fd && errno != ELOOP && errno != ENOTDIR) {
    return errors::Wrap(sys::ErrnoError(errno, "open", dir),
                        "make the log directory {} traversable", dir);
  }
  (void)fd.Close(dir);
  if (auto s = secureSystemLog(log_path); !s) {
    return errors::Wrap(s.error(), "secure the log directory {}", dir);
  }
  return {};
}

std::string LogAccessMode(const std::string& log_path) {
  return std::string(observe::RuntimeLogAccessRestricted(log_path) ? observe::kLogAccessRestricted
                                                                   : observe::kLogAccessShared);
}

// The replaceable entry points declared in logswitch.h, defined once here
// rather than in every file that includes it.
std::function<Result<int64_t>()> readersGroupID = DefaultReadersGroupID;
std::function<Status(const std::string&, int64_t)> RestrictSystemLog = DefaultRestrictSystemLog;
std::function<Status(const std::string&)> ShareSystemLog = DefaultShareSystemLog;
std::function<Inspection(const std::string&)> CheckRestrictedSystemLogACL =
    DefaultCheckRestrictedSystemLogACL;

}  // namespace wispen::endpoint::logswitch

namespace wispen::endpoint::logswitch::windows {

// The replaceable entry points declared in logswitch.h, defined once here
// rather than in every file that includes it.
std::function<Result<std::string>()> readersGroupSID = DefaultReadersGroupSID;
std::function<std::string()> UserProfile = DefaultUserProfile;

}  // namespace wispen::endpoint::logswitch::windows
