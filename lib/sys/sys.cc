#include "lib/sys/sys.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace wispen::sys {
namespace {

const errors::Sentinel* SentinelFor(int e) {
  switch (e) {
    case ENOENT:
      return &ErrNotExist;
    case EEXIST:
      return &ErrExist;
    case EACCES:
    case EPERM:
      return &ErrPermission;
    default:
      return nullptr;
  }
}

Result<std::string> ReadAll(int fd, const fs::path& path, uint64_t max_bytes) {
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return ErrnoError(errno, "read", path);
    }
    if (n == 0) break;
    if (out.size() + static_cast<uint64_t>(n) > max_bytes) {
      return errors::Wrap(ErrTooLarge, "read {}", path.string());
    }
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

}  // namespace

Error ErrnoError(int errno_value, std::string_view op, const fs::path& path) {
  return Error::FromErrno(errno_value,
                          fmt::format("{} {}: {}", op, path.string(), std::strerror(errno_value)),
                          SentinelFor(errno_value));
}

Error ErrnoError(int errno_value, std::string_view op) {
  return Error::FromErrno(errno_value, fmt::format("{}: {}", op, std::strerror(errno_value)),
                          SentinelFor(errno_value));
}

Fd& Fd::operator=(Fd&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.release();
  }
  return *this;
}

Fd::~Fd() {
  if (fd_ >= 0) ::close(fd_);
}

int Fd::release() {
  int f = fd_;
  fd_ = -1;
  return f;
}

Status Fd::Close(const fs::path& path) {
  if (fd_ < 0) return {};
  if (::close(release()) != 0) return ErrnoError(errno, "close", path);
  return {};
}

Result<std::string> ReadFile(const fs::path& path) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return ErrnoError(errno, "open", path);
  return ReadAll(fd.get(), path, UINT64_MAX);
}

Result<std::string> ReadRegularFile(const fs::path& path, uint64_t max_bytes) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  if (fd.get() < 0) {
    if (errno == ELOOP) return errors::Wrap(ErrNotRegular, "open {}", path.string());
    return ErrnoError(errno, "open", path);
  }
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return ErrnoError(errno, "stat", path);
  if (!S_ISREG(st.st_mode)) return errors::Wrap(ErrNotRegular, "open {}", path.string());
  if (static_cast<uint64_t>(st.st_size) > max_bytes) {
    return errors::Wrap(ErrTooLarge, "read {}", path.string());
  }
  // Regular files ignore O_NONBLOCK, but clear it so reads behave plainly.
  int flags = ::fcntl(fd.get(), F_GETFL);
  if (flags >= 0) ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK);
  return ReadAll(fd.get(), path, max_bytes);
}

Status WriteFile(const fs::path& path, std::string_view bytes, uint32_t mode) {
  Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode));
  if (fd.get() < 0) return ErrnoError(errno, "open", path);
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd.get(), bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return ErrnoError(errno, "write", path);
    }
    done += static_cast<size_t>(n);
  }
  if (::fchmod(fd.get(), mode) != 0) return ErrnoError(errno, "chmod", path);
  return fd.Close(path);
}

Status MkdirAll(const fs::path& path, uint32_t mode) {
  if (path.empty()) return {};
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return ErrnoError(ENOTDIR, "mkdir", path);
  }
  fs::path parent = path.parent_path();
  if (!parent.empty() && parent != path) {
    if (auto s = MkdirAll(parent, mode); !s) return s;
  }
  if (::mkdir(path.c_str(), mode) != 0 && errno != EEXIST) return ErrnoError(errno, "mkdir", path);
  return {};
}

std::optional<std::string> Getenv(const char* name) {
  const char* v = std::getenv(name);
  if (!v) return std::nullopt;
  return std::string(v);
}

std::string GetenvOr(const char* name, std::string_view fallback) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string(fallback);
}

void Setenv(const char* name, const std::string& value) { ::setenv(name, value.c_str(), 1); }
void Unsetenv(const char* name) { ::unsetenv(name); }

std::string_view TrimSpace(std::string_view text) {
  auto is_space = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
  };
  while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_space(text.back())) text.remove_suffix(1);
  return text;
}

bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  for (size_t i = 0; i < a.size(); ++i) {
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

std::optional<bool> ParseSwitch(std::string_view value) {
  std::string v(TrimSpace(value));
  for (char& c : v) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (v == "0" || v == "no" || v == "off" || v == "false") return false;
  if (v == "1" || v == "on" || v == "yes" || v == "true") return true;
  return std::nullopt;
}

std::optional<bool> EnvSwitch(const char* name) {
  const char* v = std::getenv(name);
  if (!v) return std::nullopt;
  return ParseSwitch(v);
}

bool IsTerminal(int fd) { return fd >= 0 && ::isatty(fd) == 1; }

bool ShouldUseColor(int fd) {
  const char* no_color = std::getenv("NO_COLOR");
  if (no_color && *no_color) return false;
  const char* term = std::getenv("TERM");
  if (term && std::string_view(term) == "dumb") return false;
  return IsTerminal(fd);
}

std::chrono::system_clock::time_point DefaultNow() { return std::chrono::system_clock::now(); }

}  // namespace wispen::sys
