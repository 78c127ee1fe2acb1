// Local forms of the runtime-log file helpers the switching needs: the access
// marker, the private-log test, file modes, opening and the bounded lock.
#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "internal/endpoint/logswitch/logswitch_detail.h"
#include "lib/sys/sys.h"

namespace wispen::endpoint::logswitch::detail {

namespace fs = std::filesystem;

Fd& Fd::operator=(Fd&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = o.fd_;
    o.fd_ = -1;
  }
  return *this;
}

Fd::~Fd() {
  if (fd_ >= 0) ::close(fd_);
}

Status Fd::Close(const std::string& path) {
  if (fd_ < 0) return {};
  int fd = fd_;
  fd_ = -1;
  if (::close(fd) != 0) return sys::ErrnoError(errno, "close", path);
  return {};
}

std::string DirOf(const std::string& path) {
  fs::path p(path);
  std::string d = p.parent_path().string();
  return d.empty() ? "." : d;
}

std::string BaseOf(const std::string& path) { return fs::path(path).filename().string(); }

std::string Join(const std::string& dir, const std::string& name) {
  return (fs::path(dir) / name).string();
}

bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

std::string LogAccessMarkerPath(const std::string& log_path) {
  return Join(DirOf(log_path), std::string(kMarkerName));
}

Result<std::string> ParseLogAccess(std::string_view text) {
  std::string mode(sys::TrimSpace(text));
  for (char& c : mode) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (mode.empty()) return std::string("shared");
  if (mode == "shared" || mode == "restricted") return mode;
  return errors::Errorf("unknown log access mode \"{}\" (want shared or restricted)", text);
}

Status SetRuntimeLogAccess(const std::string& log_path, std::string_view mode) {
  std::string marker = LogAccessMarkerPath(log_path);
  if (mode == "shared") {
    if (::unlink(marker.c_str()) != 0 && errno != ENOENT) {
      return errors::Wrap(sys::ErrnoError(errno, "remove", marker), "remove {}", marker);
    }
    return {};
  }
  if (mode != "restricted") {
    return errors::Errorf("unknown log access mode \"{}\" (want shared or restricted)", mode);
  }
  if (RuntimeLogIsPrivate(log_path)) {
    return errors::Errorf(
        "{} is a per-user log; the restricted mode applies only to the system log", log_path);
  }
  std::string tmpl = Join(DirOf(log_path), std::string(kMarkerName) + ".XXXXXX");
  std::vector<char> name(tmpl.begin(), tmpl.end());
  name.push_back('\0');
  Fd fd(::mkostemp(name.data(), O_CLOEXEC));
  if (!fd) return sys::ErrnoError(errno, "create", tmpl);
  std::string tmp(name.data());
  struct Cleanup {
    std::string path;
    ~Cleanup() { ::unlink(path.c_str()); }
  } cleanup{tmp};
  if (::fchmod(fd.get(), 0644) != 0) return sys::ErrnoError(errno, "chmod", tmp);
  const std::string_view text = "restricted\n";
  if (::write(fd.get(), text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
    return sys::ErrnoError(errno ? errno : EIO, "write", tmp);
  }
  if (auto s = fd.Close(tmp); !s) return s;
  if (::rename(tmp.c_str(), marker.c_str()) != 0) return sys::ErrnoError(errno, "rename", tmp);
  return {};
}

std::string readLogAccessMarker(const std::string& marker_path) {
  Fd fd(::open(marker_path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd) return "";
  struct stat st;
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink != 1) return "";
  // Only root may have written it, and nobody else may change it.
  if (st.st_uid != 0 || (st.st_mode & (S_IWGRP | S_IWOTH))) return "";
  char buf[65];
  size_t got = 0;
  while (got < sizeof buf) {
    ssize_t n = ::read(fd.get(), buf + got, sizeof buf - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return "";
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  if (got > 64) return "";
  return std::string(sys::TrimSpace(std::string_view(buf, got)));
}

bool RuntimeLogAccessRestricted(const std::string& log_path) {
  if (sys::TrimSpace(log_path).empty() || RuntimeLogIsPrivate(log_path)) return false;
  return readLogAccessMarker(LogAccessMarkerPath(log_path)) == "restricted";
}

namespace {

std::string Lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

std::string HomeDir() {
  if (auto home = sys::Getenv("HOME"); home && !home->empty()) return *home;
  if (passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir) return pw->pw_dir;
  return "";
}

bool IsRoot(const fs::path& p) {
  return p.lexically_normal() == p.lexically_normal().parent_path();
}

}  // namespace

bool pathWithin(const std::string& path, const std::string& dir) {
  fs::path p(Lower(fs::path(path).lexically_normal().string()));
  fs::path d(Lower(fs::path(dir).lexically_normal().string()));
  fs::path rel = p.lexically_relative(d);
  std::string r = rel.string();
  if (r.empty() || r == "." || r == ".." || rel.is_absolute()) return false;
  return !(r.size() >= 3 && r.compare(0, 3, "../") == 0);
}

bool RuntimeLogIsPrivate(const std::string& log_path) {
  if (sys::TrimSpace(log_path).empty()) return false;
  std::error_code ec;
  fs::path log = fs::absolute(log_path, ec);
  if (ec) return false;
  std::string home_text = HomeDir();
  if (sys::TrimSpace(home_text).empty()) return false;
  fs::path home = fs::absolute(home_text, ec);
  if (ec || IsRoot(home)) return false;
  if (pathWithin(log.string(), home.string())) return true;
  fs::path real_home = fs::canonical(home, ec);
  if (ec) return false;
  fs::path real_dir = fs::canonical(log.parent_path(), ec);
  if (ec || IsRoot(real_home)) return false;
  return pathWithin((real_dir / log.filename()).string(), real_home.string());
}

mode_t fileModeFor(const std::string& path, const std::string& log_path) {
  if (RuntimeLogIsPrivate(log_path)) return 0600;
  if (RuntimeLogAccessRestricted(log_path)) {
    bool lock =
        fs::path(path).lexically_normal() == fs::path(log_path + ".lock").lexically_normal();
    return lock ? 0600 : 0640;
  }
  return 0666;
}

Result<Fd> OpenRuntimeLogFile(const std::string& path, const std::string& log_path, int flags) {
  mode_t want = fileModeFor(path, log_path);
  struct stat before;
  bool created = false;
  if (::lstat(path.c_str(), &before) != 0) {
    if (errno != ENOENT) return sys::ErrnoError(errno, "lstat", path);
    created = true;
  }
  Fd fd(::open(path.c_str(), flags | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, want));
  if (!fd) {
    if (errno == ELOOP) return errors::Errorf("runtime log {} is not a regular file", path);
    return sys::ErrnoError(errno, "open", path);
  }
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return sys::ErrnoError(errno, "stat", path);
  if (!S_ISREG(st.st_mode)) return errors::Errorf("runtime log {} is not a regular file", path);
  if (created) {
    if (::fchmod(fd.get(), want) != 0) return sys::ErrnoError(errno, "chmod", path);
  } else {
    // A private log is only narrowed; the others get exactly their mode. A
    // failure to change an existing file's mode does not fail the open.
    mode_t target = RuntimeLogIsPrivate(log_path) ? (st.st_mode & 0700) : want;
    if ((st.st_mode & 07777) != target) (void)::fchmod(fd.get(), target);
  }
  return fd;
}

Status LockExclusiveWithin(int fd, std::chrono::milliseconds wait) {
  auto deadline = std::chrono::steady_clock::now() + wait;
  for (;;) {
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return {};
    if (errno == EINTR) continue;
    if (errno != EWOULDBLOCK) return sys::ErrnoError(errno, "flock");
    if (std::chrono::steady_clock::now() >= deadline) {
      return errors::Errorf("the lock was not had within {} ms", wait.count());
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

}  // namespace wispen::endpoint::logswitch::detail
