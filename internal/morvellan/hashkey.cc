// The metadata-hash key file: made once on this machine, never replaced
// while it is valid, readable by whoever may read the runtime log.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "internal/atomicfile/atomicfile.h"
#include "internal/morvellan/morvellan.h"
#include "internal/runtimelog/config/config.h"
#include "internal/runtimelog/loggroup/loggroup.h"
#include "internal/runtimelog/sysacl/secretfile.h"
#include "lib/sys/sys.h"
#include "pkg/morvellanobserve/event/metadata.h"
#include "pkg/morvellanobserve/logfile/logaccess.h"

namespace wispen::morvellan {

namespace {

// A key file is 65 bytes; anything much larger is no key.
constexpr uint64_t kMaxKeyFile = 4096;

uint32_t SystemKeyMode(bool restricted) { return restricted ? 0640 : 0644; }

bool Restricted(bool user_mode, const fs::path& log_path) {
  return !user_mode && morvellanobserve::RuntimeLogAccessRestricted(log_path);
}

}  // namespace

Result<std::string> ReadMetadataHashKey(const fs::path& path) {
  auto bytes = sys::ReadRegularFile(path, kMaxKeyFile);
  if (!bytes) return bytes.error();
  auto key = morvellanobserve::ParseMetadataHashKey(*bytes);
  if (!key) return errors::Wrap(key.error(), "{}", path.string());
  return *key;
}

Result<int64_t> metadataHashKeyReaders(bool restricted) {
  if (!restricted) return int64_t{0};
  auto found = runtimelog::loggroup::Lookup(runtimelog::loggroup::kGroupName);
  if (!found) return found.error();
  if (!found->second) {
    return errors::Errorf("the {} group does not exist", runtimelog::loggroup::kGroupName);
  }
  return found->first;
}

Status writeSystemMetadataHashKey(const fs::path& path, std::string_view content,
                                  bool restricted) {
  auto gid = metadataHashKeyReaders(restricted);
  if (!gid) return gid.error();
  return atomicfile::Write(path, content, SystemKeyMode(restricted),
                           atomicfile::Owner{0, static_cast<uint32_t>(*gid)});
}

Status setSystemMetadataHashKeyAccess(const fs::path& path, bool restricted) {
  auto gid = metadataHashKeyReaders(restricted);
  if (!gid) return gid.error();
  sys::Fd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd) {
    if (errno == ELOOP) return errors::Errorf("{} is not a regular file", path.string());
    return sys::ErrnoError(errno, "open", path);
  }
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return sys::ErrnoError(errno, "stat", path);
  if (!S_ISREG(st.st_mode)) return errors::Errorf("{} is not a regular file", path.string());
  if ((st.st_uid != 0 || st.st_gid != static_cast<gid_t>(*gid)) &&
      ::fchown(fd.get(), 0, static_cast<gid_t>(*gid)) != 0) {
    return sys::ErrnoError(errno, "chown", path);
  }
  // chown clears set-id bits; the mode is set after it so it ends exact.
  if (::fchmod(fd.get(), SystemKeyMode(restricted)) != 0) {
    return sys::ErrnoError(errno, "chmod", path);
  }
  return fd.Close(path);
}

Status EnsureMetadataHashKey(bool user_mode, const fs::path& log_path) {
  const fs::path path = MetadataHashKeyPath(user_mode);
  const bool restricted = Restricted(user_mode, log_path);
  auto key = ReadMetadataHashKey(path);
  if (key) {
    if (user_mode) return {};
    return setSystemMetadataHashKeyAccess(path, restricted);
  }
  if (!errors::Is(key.error(), sys::ErrNotExist)) {
    // The cause's identity and error number stay findable; its text sits in
    // the middle of the advice.
    const Error& cause = key.error();
    return Error::FromErrno(
        errors::ErrnoOf(cause),
        fmt::format("read the metadata hash key: {}; remove it to make a new one, which changes "
                    "the id of every event forwarded from now on",
                    cause.Message()),
        errors::Is(cause, sys::ErrPermission) ? &sys::ErrPermission : nullptr);
  }
  auto fresh = morvellanobserve::NewMetadataHashKey();
  if (!fresh) return errors::Wrap(fresh.error(), "make the metadata hash key");
  if (Status st = sys::MkdirAll(runtimelog::config::BaseDir(user_mode), 0755); !st) return st;
  const std::string content = *fresh + "\n";
  Status wrote = user_mode ? runtimelog::sysacl::posix::WriteUserSecretFile(path, content)
                           : writeSystemMetadataHashKey(path, content, restricted);
  if (!wrote) return errors::Wrap(wrote.error(), "write the metadata hash key {}", path.string());
  return {};
}

Status SettleMetadataHashKeyAccess(bool user_mode, const fs::path& log_path) {
  if (user_mode) return {};
  const fs::path path = MetadataHashKeyPath(false);
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0 && errno == ENOENT) return {};
  return setSystemMetadataHashKeyAccess(path, Restricted(false, log_path));
}

Status removeMetadataHashKey(bool user_mode) {
  const fs::path path = MetadataHashKeyPath(user_mode);
  if (::unlink(path.c_str()) == 0 || errno == ENOENT) return {};
  return sys::ErrnoError(errno, "remove", path);
}

}  // namespace wispen::morvellan
