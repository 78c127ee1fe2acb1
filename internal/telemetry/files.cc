#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>

#include "internal/telemetry/telemetry_detail.h"
#include "lib/context/context.h"
#include "lib/sys/sys.h"
#include "pkg/morvellanobserve/filelock/filelock.h"

namespace wispen::telemetry::detail {

std::string FormatRFC3339(std::chrono::system_clock::time_point t) {
  std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  ::gmtime_r(&secs, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

std::optional<std::chrono::system_clock::time_point> ParseRFC3339(std::string_view s) {
  return sys::ParseRFC3339(s);
}

int LockWithin(const std::filesystem::path& path, std::chrono::milliseconds wait) {
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
  if (fd < 0) return -1;
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return -1;
  }
  auto ctx = context::Context::WithTimeout(context::Context::Background(), wait);
  if (!morvellanobserve::filelock::ExclusiveContext(ctx, fd)) {
    ::close(fd);
    return -1;
  }
  return fd;
}

void Unlock(int fd) {
  if (fd >= 0) ::close(fd);
}

}  // namespace wispen::telemetry::detail
