// The owned descriptor and the path pieces of the log switching.
#include <unistd.h>

#include <cerrno>
#include <filesystem>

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

}  // namespace wispen::endpoint::logswitch::detail
