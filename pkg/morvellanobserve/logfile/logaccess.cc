#include "pkg/morvellanobserve/logfile/logaccess.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <vector>

#include "lib/sys/sys.h"
#include "lib/textquote/textquote.h"
#include "pkg/morvellanobserve/logfile/logfile.h"

namespace wispen::morvellanobserve {
namespace {

namespace fs = std::filesystem;

constexpr size_t kMaxMarkerBytes = 64;

Error UnknownMode(std::string_view text) {
  return errors::Errorf("unknown log access mode {} (want {} or {})", textquote::Quote(text),
                        kLogAccessShared, kLogAccessRestricted);
}

// The marker's trimmed text when it is trusted; empty otherwise. It is opened
// without following a link and judged on the descriptor it is read through.
std::string ReadLogAccessMarker(const fs::path& marker) {
  int fd = ::open(marker.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return "";
  LogFile file(fd);
  struct stat st;
  if (::fstat(fd, &st) != 0) return "";
  if (!S_ISREG(st.st_mode) || st.st_nlink != 1) return "";
  // Trusted only when root owns it and nobody else may change it.
  if (st.st_uid != 0 || (st.st_mode & 022) != 0) return "";
  char buf[kMaxMarkerBytes + 1];
  size_t got = 0;
  while (got < sizeof buf) {
    ssize_t n = ::read(fd, buf + got, sizeof buf - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      return "";
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  if (got > kMaxMarkerBytes) return "";
  return std::string(sys::TrimSpace(std::string_view(buf, got)));
}

}  // namespace

fs::path LogAccessMarkerPath(const fs::path& log_path) {
  return log_path.parent_path() / kLogAccessMarkerName;
}

Result<std::string> ParseLogAccess(std::string_view text) {
  std::string mode(sys::TrimSpace(text));
  std::transform(mode.begin(), mode.end(), mode.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (mode.empty()) return std::string(kLogAccessShared);
  if (mode == kLogAccessShared || mode == kLogAccessRestricted) return mode;
  return UnknownMode(text);
}

Status SetRuntimeLogAccess(const fs::path& log_path, std::string_view mode) {
  fs::path marker = LogAccessMarkerPath(log_path);
  if (mode == kLogAccessShared) {
    if (::unlink(marker.c_str()) != 0 && errno != ENOENT) {
      return errors::Wrap(sys::ErrnoError(errno, "remove", marker), "remove {}", marker.string());
    }
    return {};
  }
  if (mode != kLogAccessRestricted) return UnknownMode(mode);
  if (RuntimeLogIsPrivate(log_path)) {
    return errors::Errorf("{} is a per-user log; the {} mode applies only to the system log",
                          log_path.string(), kLogAccessRestricted);
  }
  fs::path dir = marker.parent_path();
  std::string tmpl = (dir / fmt::format("{}.XXXXXX", kLogAccessMarkerName)).string();
  int fd = ::mkostemp(tmpl.data(), O_CLOEXEC);
  if (fd < 0) {
    return sys::ErrnoError(errno, "createtemp", dir / fmt::format("{}.*", kLogAccessMarkerName));
  }
  fs::path tmp(tmpl);
  LogFile file(fd);
  auto fail = [&](Error e) -> Status {
    (void)file.Close();
    ::unlink(tmp.c_str());
    return e;
  };
  if (::fchmod(fd, 0644) != 0) return fail(sys::ErrnoError(errno, "chmod", tmp));
  static constexpr std::string_view kContent = "restricted\n";
  if (::write(fd, kContent.data(), kContent.size()) != static_cast<ssize_t>(kContent.size())) {
    return fail(sys::ErrnoError(errno, "write", tmp));
  }
  if (auto s = file.Close(); !s) return fail(s.error());
  if (::rename(tmp.c_str(), marker.c_str()) != 0) {
    return fail(sys::ErrnoError(errno, "rename", tmp));
  }
  return {};
}

bool DefaultRuntimeLogAccessRestricted(const fs::path& log_path) {
  if (sys::TrimSpace(log_path.string()).empty()) return false;
  if (RuntimeLogIsPrivate(log_path)) return false;
  return LogAccessMarkerRestricted(log_path);
}

bool LogAccessMarkerRestricted(const fs::path& log_path) {
  if (sys::TrimSpace(log_path.string()).empty()) return false;
  return ReadLogAccessMarker(LogAccessMarkerPath(log_path)) == kLogAccessRestricted;
}

bool DefaultHasReaderACL(const fs::path& path) {
  // The access ACL as the kernel stores it: a 4-byte version header, then
  // 8-byte entries of tag (16 bits), permissions (16 bits) and id (32 bits).
  constexpr uint16_t kAclUser = 0x02, kAclGroup = 0x08;
  auto any_reader = [](const unsigned char* buf, ssize_t n) {
    for (ssize_t off = 4; off + 8 <= n; off += 8) {
      uint16_t tag = static_cast<uint16_t>(buf[off] | (buf[off + 1] << 8));
      if (tag == kAclUser || tag == kAclGroup) return true;
    }
    return false;
  };
  // Room for 31 entries on the stack, where nearly every file's answer (no
  // ACL at all) comes without a heap block cleared; a longer ACL is asked
  // for again into the 4 KiB it was always read into.
  unsigned char small[256];
  ssize_t n = ::lgetxattr(path.c_str(), "system.posix_acl_access", small, sizeof small);
  if (n >= 0 || errno != ERANGE) return n >= 4 && any_reader(small, n);
  std::vector<unsigned char> buf(4096);
  n = ::lgetxattr(path.c_str(), "system.posix_acl_access", buf.data(), buf.size());
  return n >= 4 && any_reader(buf.data(), n);
}

// The replaceable entry points declared in logaccess.h, defined once here
// rather than in every file that includes it.
std::function<bool(const std::filesystem::path&)> RuntimeLogAccessRestricted =
    DefaultRuntimeLogAccessRestricted;
std::function<bool(const std::filesystem::path&)> HasReaderACL = DefaultHasReaderACL;

}  // namespace wispen::morvellanobserve
