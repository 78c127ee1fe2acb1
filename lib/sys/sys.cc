#include "lib/sys/sys.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <new>

#include "lib/sys/account.h"
#include "lib/sys/sys_detail.h"

namespace wispen::sys {
namespace {

// The first buffer for an input of unknown size (a pipe): address space
// only until the reads touch it, so a small input costs no more than its own
// pages, while an input up to this size is read without a single copy.
constexpr size_t kFirstBlock = 256u << 20;

// Asks for huge pages under a large buffer before it is first touched: the
// reads fill it page by page, and on a virtual machine the page faults, not
// the copying, dominate the cost of reading a big input.
void AdviseHuge(char* data, size_t n) {
  constexpr size_t kHuge = 2u << 20;
  if (n < 4 * kHuge) return;
  auto begin = reinterpret_cast<uintptr_t>(data);
  uintptr_t first = (begin + kHuge - 1) & ~(kHuge - 1);
  uintptr_t last = (begin + n) & ~(kHuge - 1);
  if (last > first) ::madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
}

}  // namespace

namespace detail {

// Gives `s` the size `n` (at least its size), keeping its first `used`
// bytes and leaving the rest unset: the reads that follow fill them, so
// zeroing them first would only cost another pass over fresh memory.
void GrowUninit(std::string& s, size_t used, size_t n) {
  std::string bigger;
  auto fill = [&](char* p, size_t size) {
    AdviseHuge(p, size);
    if (used > 0) std::memcpy(p, s.data(), used);
    return size;
  };
  try {
    bigger.resize_and_overwrite(n, fill);
  } catch (const std::bad_alloc&) {
    // Where address space is not overcommitted, grow by what the next reads need.
    bigger.resize_and_overwrite(std::max(used + kReadBlock, s.size()), fill);
  }
  s.swap(bigger);
}

}  // namespace detail

namespace {

// strerror's text for the number. The program never calls setlocale, so it
// runs in the "C" locale, where strerror gives the untranslated text; taking
// that text directly skips strerror's message-catalogue look-up, which every
// error about a missing file otherwise pays. Numbers the C library has no
// text for still get strerror's "Unknown error N".
const char* ErrnoText(int e) {
  if (const char* text = ::strerrordesc_np(e)) return text;
  return std::strerror(e);
}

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

}  // namespace

namespace detail {

// Reads into the string's own storage in large blocks (no bounce buffer),
// growing it geometrically; `hint` is the expected size when known (a
// regular file's), read in one block with a small probe for its end.
Result<std::string> ReadAll(int fd, const fs::path& path, uint64_t max_bytes, size_t hint,
                            std::string prefix) {
  // `prefix` is what a stream had buffered already: it comes first.
  std::string out = std::move(prefix);
  size_t used = out.size();
  if (used > max_bytes) return errors::Wrap(ErrTooLarge, "read {}", path.string());
  if (hint > 0) GrowUninit(out, used, used + hint);
  for (;;) {
    if (used == out.size() && used >= hint) {
      // Full: look for more in a small buffer before growing, so a file
      // whose size was known is never copied to find its end.
      char probe[4096];
      ssize_t n = ::read(fd, probe, sizeof probe);
      if (n < 0) {
        if (errno == EINTR) continue;
        return ErrnoError(errno, "read", path);
      }
      if (n == 0) break;
      if (used + static_cast<size_t>(n) > max_bytes) return errors::Wrap(ErrTooLarge, "read {}", path.string());
      GrowUninit(out, used, std::max(kFirstBlock, out.size() * 4));
      std::memcpy(out.data() + used, probe, static_cast<size_t>(n));
      used += static_cast<size_t>(n);
      continue;
    }
    ssize_t n = ::read(fd, out.data() + used, out.size() - used);
    if (n < 0) {
      if (errno == EINTR) continue;
      return ErrnoError(errno, "read", path);
    }
    if (n == 0) break;
    used += static_cast<size_t>(n);
    if (used > max_bytes) return errors::Wrap(ErrTooLarge, "read {}", path.string());
  }
  out.resize(used);
  // A small input gives back the address space its first buffer reserved.
  if (used < kReadBlock && out.capacity() > kReadBlock) out.shrink_to_fit();
  return out;
}

// The size a regular file's descriptor promises, 0 for anything else.
size_t SizeHint(int fd) {
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size <= 0) return 0;
  return static_cast<size_t>(st.st_size);
}

}  // namespace detail

using detail::GrowUninit;
using detail::kReadBlock;
using detail::ReadAll;
using detail::SizeHint;

Error ErrnoError(int errno_value, std::string_view op, const fs::path& path) {
  return Error::FromErrno(errno_value,
                          fmt::format("{} {}: {}", op, path.string(), ErrnoText(errno_value)),
                          SentinelFor(errno_value));
}

Error ErrnoError(int errno_value, std::string_view op) {
  return Error::FromErrno(errno_value, fmt::format("{}: {}", op, ErrnoText(errno_value)),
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
  return ReadAll(fd.get(), path, UINT64_MAX, SizeHint(fd.get()));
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
  return ReadAll(fd.get(), path, max_bytes, static_cast<size_t>(st.st_size));
}

Result<std::string> ReadFd(int fd, const fs::path& name, uint64_t max_bytes) {
  return ReadAll(fd, name, max_bytes, SizeHint(fd));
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

namespace {

// getenv of a name given as a view; null for a name holding a NUL byte.
const char* GetenvView(std::string_view name) {
  if (name.find('\0') != std::string_view::npos) return nullptr;
  char buffer[128];
  if (name.size() < sizeof buffer) {
    std::memcpy(buffer, name.data(), name.size());
    buffer[name.size()] = '\0';
    return std::getenv(buffer);
  }
  return std::getenv(std::string(name).c_str());
}

}  // namespace

std::optional<std::string> Getenv(std::string_view name) {
  const char* v = GetenvView(name);
  if (!v) return std::nullopt;
  return std::string(v);
}

std::string GetenvOr(std::string_view name, std::string_view fallback) {
  const char* v = GetenvView(name);
  return v ? std::string(v) : std::string(fallback);
}

std::string AccountHome() {
  std::string home{TrimSpace(GetenvOr("HOME"))};
  if (!home.empty()) return home;
  return CurrentAccount().home;
}


void Setenv(const char* name, const std::string& value) { ::setenv(name, value.c_str(), 1); }
void Unsetenv(const char* name) { ::unsetenv(name); }

std::string JoinPathText(std::string dir, std::string_view name) {
  if (!dir.empty() && dir.back() != '/') dir += '/';
  dir += name;
  return dir;
}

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

std::optional<std::chrono::system_clock::time_point> ParseRFC3339(std::string_view s) {
  auto digits = [&](size_t at, size_t n, int& out) {
    if (at + n > s.size()) return false;
    out = 0;
    for (size_t i = at; i < at + n; ++i) {
      if (s[i] < '0' || s[i] > '9') return false;
      out = out * 10 + (s[i] - '0');
    }
    return true;
  };
  int y, mo, d, h, mi, sec;
  if (!digits(0, 4, y) || s.size() < 20 || s[4] != '-' || !digits(5, 2, mo) || s[7] != '-' ||
      !digits(8, 2, d) || (s[10] != 'T' && s[10] != 't') || !digits(11, 2, h) || s[13] != ':' ||
      !digits(14, 2, mi) || s[16] != ':' || !digits(17, 2, sec)) {
    return std::nullopt;
  }
  size_t i = 19;
  int64_t nanos = 0;
  if (i < s.size() && s[i] == '.') {
    ++i;
    int64_t scale = 100'000'000;
    size_t start = i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      nanos += (s[i] - '0') * scale;
      scale /= 10;
      ++i;
    }
    if (i == start) return std::nullopt;
  }
  int offset_min = 0;
  if (i < s.size() && (s[i] == 'Z' || s[i] == 'z')) {
    ++i;
  } else if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
    int oh, om;
    if (!digits(i + 1, 2, oh) || i + 3 >= s.size() || s[i + 3] != ':' || !digits(i + 4, 2, om)) {
      return std::nullopt;
    }
    offset_min = (oh * 60 + om) * (s[i] == '-' ? -1 : 1);
    i += 6;
  } else {
    return std::nullopt;
  }
  if (i != s.size()) return std::nullopt;
  std::tm tm{};
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_sec = sec;
  using TimePoint = std::chrono::system_clock::time_point;
  const int64_t secs = static_cast<int64_t>(::timegm(&tm)) - int64_t{offset_min} * 60;
  // Seconds past the nanosecond clock's range saturate instead of wrapping.
  int64_t total = 0;
  if (__builtin_mul_overflow(secs, int64_t{1'000'000'000}, &total) ||
      __builtin_add_overflow(total, nanos, &total)) {
    return secs < 0 ? TimePoint::min() : TimePoint::max();
  }
  return TimePoint(std::chrono::duration_cast<TimePoint::duration>(std::chrono::nanoseconds(total)));
}

bool OutsideClockRange(std::chrono::system_clock::time_point t) {
  return t == std::chrono::system_clock::time_point::max() ||
         t == std::chrono::system_clock::time_point::min();
}

namespace {

// `count` units of `nanos_per_unit` nanoseconds after 1970, saturated at the
// clock's range.
std::chrono::system_clock::time_point FromUnixUnits(int64_t count, int64_t nanos_per_unit) {
  using Clock = std::chrono::system_clock;
  const int64_t max_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                             Clock::time_point::max().time_since_epoch())
                             .count();
  if (count > max_ns / nanos_per_unit) return Clock::time_point::max();
  if (count < -(max_ns / nanos_per_unit)) return Clock::time_point::min();
  return Clock::time_point(
      std::chrono::duration_cast<Clock::duration>(std::chrono::nanoseconds(count * nanos_per_unit)));
}

}  // namespace

std::chrono::system_clock::time_point FromUnixMillis(int64_t ms) {
  return FromUnixUnits(ms, 1'000'000);
}

std::chrono::system_clock::time_point FromUnixMicros(int64_t us) { return FromUnixUnits(us, 1'000); }

// The replaceable entry points declared in sys.h, defined once here
// rather than in every file that includes it.
Clock Now = DefaultNow;

}  // namespace wispen::sys
