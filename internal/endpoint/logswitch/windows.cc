// The Windows form of the log access marker and of the switching, over the
// security stand-in and the sysacl descriptors.
#include <unistd.h>

#include <algorithm>
#include <thread>

#include "internal/endpoint/logswitch/logswitch.h"
#include "internal/endpoint/logswitch/logswitch_detail.h"
#include "internal/runtimelog/loggroup/loggroup.h"
#include "internal/runtimelog/sysacl/sysacl.h"
#include "lib/sys/sys.h"
#include "lib/sys/winsecurity/winsecurity.h"
#include "lib/textquote/textquote.h"
#include "pkg/morvellanobserve/logfile/logaccess.h"
#include "pkg/morvellanobserve/logfile/logfile.h"

namespace wispen::endpoint::logswitch::windows {
namespace {

namespace winsec = sys::winsecurity;
namespace observe = morvellanobserve;

constexpr uint32_t kShareAll =
    winsec::kFileShareRead | winsec::kFileShareWrite | winsec::kFileShareDelete;
constexpr auto kRetryEvery = std::chrono::milliseconds(50);
constexpr auto kLockWaitStep = std::chrono::milliseconds(10);

std::string DirOf(std::string_view path) {
  size_t slash = path.find_last_of("/\\");
  return slash == std::string_view::npos ? "." : std::string(path.substr(0, slash));
}

std::string BaseOf(std::string_view path) {
  size_t slash = path.find_last_of("/\\");
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

std::string JoinPath(const std::string& dir, std::string_view name) {
  return dir + "/" + std::string(name);
}

// An open handle of the stand-in, closed on every way out.
class Handle {
 public:
  explicit Handle(winsec::Handle h) : h_(h) {}
  Handle(Handle&& o) noexcept : h_(o.h_) { o.h_ = 0; }
  Handle& operator=(Handle&& o) noexcept {
    if (this != &o) {
      if (h_) (void)winsec::Current().CloseHandle(h_);
      h_ = o.h_;
      o.h_ = 0;
    }
    return *this;
  }
  ~Handle() {
    if (h_) (void)winsec::Current().CloseHandle(h_);
  }
  winsec::Handle get() const { return h_; }

 private:
  winsec::Handle h_;
};

Result<Handle> Open(const std::string& path, uint32_t access, winsec::Disposition disposition) {
  winsec::CreateOptions o;
  o.access = access;
  o.share = kShareAll;
  o.disposition = disposition;
  o.open_reparse_point = true;
  auto h = winsec::Current().CreateFile(path, o);
  if (!h) return h.error();
  return Handle(*h);
}

bool MarkerSecurityTrusted(winsec::Handle h) {
  auto sd = winsec::Current().GetSecurityInfo(
      h, winsec::kOwnerSecurityInformation | winsec::kDaclSecurityInformation);
  if (!sd || !runtimelog::sysacl::IsPrivilegedSID(sd->owner)) return false;
  if (!sd->dacl_present || sd->dacl_null) return false;
  for (const auto& ace : sd->dacl) {
    if (ace.type == winsec::kAccessDeniedAceType) continue;
    if (ace.type != winsec::kAccessAllowedAceType) return false;
    if (runtimelog::sysacl::IsPrivilegedSID(ace.sid)) continue;
    if (!(ace.flags & winsec::kInheritOnlyAce) && (ace.mask & runtimelog::sysacl::fileWriteRights))
      return false;
  }
  return true;
}

std::string ReadLogAccessMarker(const std::string& marker) {
  auto h = Open(marker, winsec::kFileReadData | winsec::kReadControl,
                winsec::Disposition::kOpenExisting);
  if (!h) return "";
  auto& m = winsec::Current();
  auto info = m.GetFileInformationByHandle(h->get());
  if (!info ||
      (info->attributes & (winsec::kFileAttributeDirectory | winsec::kFileAttributeReparsePoint)) ||
      info->links != 1) {
    return "";
  }
  if (!MarkerSecurityTrusted(h->get())) return "";
  auto bytes = m.ReadFile(h->get(), 65);
  if (!bytes || bytes->size() > 64) return "";
  return std::string(sys::TrimSpace(*bytes));
}

bool IsPerUserLog(const std::string& log_path) {
  std::string profile = UserProfile();
  return !sys::TrimSpace(profile).empty() && observe::PathWithin(log_path, profile);
}

// Renames `from` over `to` through a handle of `from`, with POSIX semantics
// so the name passes even while others hold the old file open.
Status RenameReplacing(const std::string& from, const std::string& to) {
  auto link_error = [&](const Error& cause) {
    return Error::FromErrno(winsec::CodeOf(cause),
                            fmt::format("rename {} {}: {}", from, to, cause.Message()), nullptr);
  };
  auto& m = winsec::Current();
  {
    auto h = Open(from, winsec::kDelete | winsec::kSynchronize, winsec::Disposition::kOpenExisting);
    if (!h) return link_error(h.error());
    auto s = m.SetFileRenameInfoEx(
        h->get(), to,
        winsec::kFileRenameFlagReplaceIfExists | winsec::kFileRenameFlagPosixSemantics);
    if (s) return {};
    int code = winsec::CodeOf(s.error());
    bool unsupported = code == winsec::kErrorInvalidParameter ||
                       code == winsec::kErrorNotSupported || code == winsec::kErrorInvalidFunction;
    if (!unsupported) return link_error(s.error());
  }
  // A system without the POSIX rename: the ordinary rename, with the handle
  // closed first.
  auto moved = m.MoveFileReplacing(from, to);
  if (!moved) return link_error(moved.error());
  return {};
}

Status ReplaceByCopy(const std::string& path, bool is_protected) {
  auto& m = winsec::Current();
  {
    auto look = Open(path, winsec::kFileReadAttributes, winsec::Disposition::kOpenExisting);
    if (!look) {
      if (winsec::IsNotFound(look.error())) return {};
      return look.error();
    }
    auto info = m.GetFileInformationByHandle(look->get());
    if (!info) return info.error();
    if (info->attributes & (winsec::kFileAttributeDirectory | winsec::kFileAttributeReparsePoint)) {
      return {};
    }
  }
  auto nanos =
      std::chrono::duration_cast<std::chrono::nanoseconds>(sys::Now().time_since_epoch()).count();
  std::string copy = JoinPath(DirOf(path), fmt::format(".{}.restrict-{}", BaseOf(path), nanos));
  auto dst = runtimelog::sysacl::CreateRestrictedFile(copy, is_protected);
  if (!dst) return dst.error();
  std::optional<Error> failure;
  {
    auto src = Open(path, winsec::kFileReadData, winsec::Disposition::kOpenExisting);
    if (!src) {
      failure = src.error();
    } else if (auto bytes = m.ReadFile(src->get(), SIZE_MAX); !bytes) {
      failure = bytes.error();
    } else if (auto w = m.WriteFile(dst->get(), *bytes); !w) {
      failure = w.error();
    } else if (auto f = m.FlushFileBuffers(dst->get()); !f) {
      failure = f.error();
    }
  }
  auto closed = dst->Close();
  if (!failure && !closed) failure = closed.error();
  if (failure) {
    (void)m.DeleteFile(copy);
    return errors::Wrap(*failure, "copy {}", path);
  }
  auto deadline = std::chrono::steady_clock::now() + replace_retry_window;
  for (;;) {
    auto s = RenameReplacing(copy, path);
    if (s) return {};
    int code = winsec::CodeOf(s.error());
    bool held = code == winsec::kErrorSharingViolation || code == winsec::kErrorAccessDenied;
    if (!held || std::chrono::steady_clock::now() >= deadline) {
      (void)m.DeleteFile(copy);
      return errors::Errorf(
          "replace {}: {}; another process holds it open, so access granted while the log was "
          "shared could outlive the restriction -- close it and run again",
          path, s.error().Message());
    }
    std::this_thread::sleep_for(kRetryEvery);
  }
}

Status ReplaceLogFamily(const std::string& log_path) {
  auto& m = winsec::Current();
  std::string dir = DirOf(log_path), base = BaseOf(log_path);
  std::string lock_path = log_path + ".lock";
  std::vector<Error> failures;
  {
    // The lock file is opened (created, protected, when missing) and locked:
    // without the lock a writer could append to the old file meanwhile, so
    // the switch fails instead of copying.
    auto lock = Open(lock_path, winsec::kGenericRead | winsec::kGenericWrite,
                     winsec::Disposition::kOpenExisting);
    if (!lock && winsec::IsNotFound(lock.error())) {
      auto made = runtimelog::sysacl::CreateRestrictedFile(lock_path, true);
      if (!made && winsec::CodeOf(made.error()) != winsec::kErrorFileExists) {
        return errors::Wrap(made.error(), "lock the runtime log {}", lock_path);
      }
      if (made) (void)made->Close();
      lock = Open(lock_path, winsec::kGenericRead | winsec::kGenericWrite,
                  winsec::Disposition::kOpenExisting);
    }
    if (!lock) return errors::Wrap(lock.error(), "lock the runtime log {}", lock_path);
    auto deadline = std::chrono::steady_clock::now() + restrict_lock_wait;
    for (;;) {
      auto s = m.LockFileExclusiveImmediately(lock->get());
      if (s) break;
      if (winsec::CodeOf(s.error()) != winsec::kErrorLockViolation) {
        return errors::Wrap(s.error(), "lock the runtime log {}", lock_path);
      }
      if (std::chrono::steady_clock::now() >= deadline) {
        return errors::Errorf("lock the runtime log {}: the lock was not had within {} ms",
                              lock_path, restrict_lock_wait.count());
      }
      std::this_thread::sleep_for(kLockWaitStep);
    }
    auto names = m.ListDirectory(dir);
    if (!names) {
      failures.push_back(names.error());
    } else {
      std::sort(names->begin(), names->end());
      for (const auto& name : *names) {
        if (sys::EqualFold(name, base + ".lock")) continue;
        if (name.find(".restrict-") != std::string::npos) continue;
        std::string path = JoinPath(dir, name);
        if (!runtimelog::sysacl::IsLogFamily(name, base)) {
          auto look = Open(path, winsec::kFileReadAttributes, winsec::Disposition::kOpenExisting);
          if (!look) {
            if (!winsec::IsNotFound(look.error())) {
              failures.push_back(errors::Wrap(look.error(), "read the link count of {}", path));
            }
            continue;
          }
          auto info = m.GetFileInformationByHandle(look->get());
          if (!info) {
            failures.push_back(errors::Wrap(info.error(), "read the link count of {}", path));
            continue;
          }
          if (info->links <= 1) continue;
        }
        if (auto s = ReplaceByCopy(path, false); !s) failures.push_back(s.error());
      }
    }
    (void)m.UnlockFile(lock->get());
  }
  if (auto s = ReplaceByCopy(lock_path, true); !s) failures.push_back(s.error());
  if (failures.empty()) return {};
  return detail::JoinAll(std::move(failures));
}

Status Finish(const std::string& log_path, const std::string& sid, bool was_restricted) {
  if (!was_restricted) {
    if (auto s = ReplaceLogFamily(log_path); !s) return s;
  }
  for (auto [path, is_protected] :
       {std::pair{log_path + ".lock", true}, std::pair{log_path, false}}) {
    auto made = runtimelog::sysacl::CreateRestrictedFile(path, is_protected);
    if (!made && winsec::CodeOf(made.error()) != winsec::kErrorFileExists) return made.error();
  }
  if (auto s = SetRuntimeLogAccess(log_path, "restricted"); !s) {
    return errors::Wrap(s.error(), "record the restricted mode");
  }
  if (auto s = runtimelog::sysacl::ResetRestrictedFile(observe::LogAccessMarkerPath(log_path).string(), sid);
      !s) {
    return errors::Wrap(s.error(), "secure the restricted mode marker");
  }
  return {};
}

Status SecureSystemLog(const std::string& log_path) {
  if (auto s = runtimelog::sysacl::SecureLogDir(DirOf(log_path), BaseOf(log_path)); !s) return s;
  for (const std::string& path : {log_path + ".lock", log_path}) {
    auto h =
        Open(path, winsec::kGenericRead | winsec::kGenericWrite, winsec::Disposition::kOpenAlways);
    if (!h) return h.error();
    auto info = winsec::Current().GetFileInformationByHandle(h->get());
    if (!info) return info.error();
    if (info->attributes & (winsec::kFileAttributeDirectory | winsec::kFileAttributeReparsePoint)) {
      return errors::Errorf("runtime log {} is not a regular file", path);
    }
  }
  return {};
}

}  // namespace

Result<std::string> DefaultReadersGroupSID() {
  auto found = runtimelog::loggroup::windows::SID(runtimelog::loggroup::kGroupName);
  if (!found) return found.error();
  if (!found->second) return errors::Errorf("the {} group does not exist", runtimelog::loggroup::kGroupName);
  return found->first;
}

std::string DefaultUserProfile() { return sys::GetenvOr("USERPROFILE"); }

bool RuntimeLogAccessRestricted(const std::string& log_path) {
  if (sys::TrimSpace(log_path).empty() || IsPerUserLog(log_path)) return false;
  return ReadLogAccessMarker(observe::LogAccessMarkerPath(log_path).string()) == "restricted";
}

Status SetRuntimeLogAccess(const std::string& log_path, std::string_view mode) {
  auto& m = winsec::Current();
  std::string marker = observe::LogAccessMarkerPath(log_path).string();
  if (mode == "shared") {
    auto s = m.DeleteFile(marker);
    if (!s && !winsec::IsNotFound(s.error())) return errors::Wrap(s.error(), "remove {}", marker);
    return {};
  }
  if (mode != "restricted") {
    return errors::Errorf("unknown log access mode {} (want {} or {})", textquote::Quote(mode),
                          observe::kLogAccessShared, observe::kLogAccessRestricted);
  }
  if (IsPerUserLog(log_path)) {
    return errors::Errorf(
        "{} is a per-user log; the restricted mode applies only to the system log", log_path);
  }
  std::string tmp;
  std::optional<Handle> h;
  for (int n = 0; !h; ++n) {
    tmp = JoinPath(DirOf(log_path),
                   fmt::format("{}.{}{}", observe::kLogAccessMarkerName, ::getpid(), n));
    winsec::CreateOptions o;
    o.access = winsec::kGenericWrite;
    o.disposition = winsec::Disposition::kCreateNew;
    auto made = m.CreateFile(tmp, o);
    if (made) {
      h.emplace(*made);
    } else if (winsec::CodeOf(made.error()) != winsec::kErrorFileExists || n >= 16) {
      return made.error();
    }
  }
  auto s = m.WriteFile(h->get(), "restricted\n");
  h.reset();
  if (s) s = m.MoveFileReplacing(tmp, marker);
  if (!s) (void)m.DeleteFile(tmp);
  return s;
}

Status RestrictSystemLog(const std::string& log_path, int64_t) {
  std::string dir = DirOf(log_path), base = BaseOf(log_path);
  auto sid = readersGroupSID();
  if (!sid) return errors::Wrap(sid.error(), "the log readers group");
  bool was_restricted = RuntimeLogAccessRestricted(log_path);
  auto roll_back = [&](Error failure) -> Status {
    if (was_restricted) return failure;
    if (auto s = ShareSystemLog(log_path); !s) {
      return errors::Join(
          {failure, errors::Wrap(s.error(), "restore the shared log after the failure")});
    }
    return failure;
  };
  if (auto s = runtimelog::sysacl::SecureRestrictedLogDir(dir, *sid, base); !s) {
    return roll_back(errors::Wrap(s.error(), "secure the log directory {}", dir));
  }
  if (auto s = Finish(log_path, *sid, was_restricted); !s) return roll_back(s.error());
  return {};
}

Status ShareSystemLog(const std::string& log_path) {
  std::string dir = DirOf(log_path);
  bool reset = RuntimeLogAccessRestricted(log_path);
  if (!reset) {
    if (auto sid = readersGroupSID()) reset = runtimelog::sysacl::LooksRestricted(dir, *sid);
  }
  if (auto s = SetRuntimeLogAccess(log_path, "shared"); !s) {
    return errors::Wrap(s.error(), "remove the restricted mode marker");
  }
  if (auto s = EnsureSystemLogWritable(log_path); !s) return s;
  if (reset) {
    if (auto s = runtimelog::sysacl::ResetLogDirToShared(dir); !s) {
      return errors::Wrap(s.error(), "give the log directory back its shared grants");
    }
  }
  return {};
}

Status EnsureSystemLogWritable(const std::string& log_path) {
  std::string dir = DirOf(log_path);
  if (auto s = winsec::Current().MakeDirectories(dir); !s) {
    return errors::Wrap(s.error(), "create the log directory {}", dir);
  }
  // Directory modes have no meaning here; the descriptor makes it traversable.
  if (auto s = SecureSystemLog(log_path); !s) {
    return errors::Wrap(s.error(), "secure the log directory {}", dir);
  }
  return {};
}

Inspection CheckRestrictedSystemLogACL(const std::string& log_path) {
  Inspection out;
  auto sid = readersGroupSID();
  if (!sid) {
    out.err = sid.error();
    return out;
  }
  auto found = runtimelog::sysacl::InspectRestrictedLogDir(DirOf(log_path), BaseOf(log_path), *sid);
  out.problems = std::move(found.problems);
  out.err = std::move(found.err);
  return out;
}

Inspection inspectSystemLog(const std::string& log_path) {
  auto found = runtimelog::sysacl::InspectLogDir(DirOf(log_path), BaseOf(log_path));
  return Inspection{found.appendable, std::move(found.problems), std::move(found.err)};
}

}  // namespace wispen::endpoint::logswitch::windows
