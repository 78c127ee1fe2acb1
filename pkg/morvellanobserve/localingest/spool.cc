#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "lib/context/context.h"
#include "lib/sys/sys.h"
#include "pkg/morvellanobserve/localingest/localingest.h"
#include "pkg/morvellanobserve/localingest/localingest_detail.h"

namespace wispen::morvellanobserve::localingest {
namespace detail {

Result<int> OpenLockFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
  if (fd < 0) {
    if (errno == ELOOP) return errors::Errorf("localingest: {} is not a regular file", path);
    return sys::ErrnoError(errno, "open", path);
  }
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return errors::Errorf("localingest: {} is not a regular file", path);
  }
  return fd;
}

Result<std::optional<filelock::Lock>> TryLock(int fd) {
  auto lock = filelock::TryExclusive(fd);
  if (lock) return std::optional<filelock::Lock>(*lock);
  if (filelock::IsContention(lock.error())) return std::optional<filelock::Lock>();
  return lock.error();
}

Result<filelock::Lock> LockWithin(int fd, std::chrono::nanoseconds wait) {
  auto ctx = context::Context::WithTimeout(
      context::Context::Background(), std::chrono::duration_cast<context::Clock::duration>(wait));
  return filelock::ExclusiveContext(ctx, fd);
}

}  // namespace detail

namespace {

constexpr int64_t kDefaultMaxBytes = 8 << 20;
constexpr size_t kMaxLineBytes = 65536;

std::string Join(const std::string& dir, std::string_view name) {
  return (std::filesystem::path(dir) / name).string();
}

std::chrono::nanoseconds LockWait(const Spool& s) {
  return s.lock_wait.count() <= 0 ? std::chrono::milliseconds(250) : s.lock_wait;
}

// Runs `step` under pending.lock.
template <class F>
Status WithLock(const Spool& s, F&& step) {
  if (s.dir.empty()) return errors::New("localingest: spool directory is not set");
  if (auto m = sys::MkdirAll(s.dir, 0700); !m) return m;
  (void)::chmod(s.dir.c_str(), 0700);
  auto fd = detail::OpenLockFile(Join(s.dir, "pending.lock"));
  if (!fd) return fd.error();
  auto lock = detail::LockWithin(*fd, LockWait(s));
  if (!lock) {
    ::close(*fd);
    return errors::Wrap(lock.error(), "lock the spool");
  }
  Status result = step();
  (void)lock->Release();
  if (::close(*fd) != 0 && result) return sys::ErrnoError(errno, "close");
  return result;
}

// Non-blank lines of the file, each kept byte for byte.
std::vector<std::string> SplitLines(std::string_view data) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start < data.size()) {
    size_t nl = data.find('\n', start);
    size_t end = nl == std::string_view::npos ? data.size() : nl;
    std::string_view line = data.substr(start, end - start);
    if (!sys::TrimSpace(line).empty()) out.emplace_back(line);
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  return out;
}

Result<std::string> ReadPending(const std::string& path) {
  return sys::ReadRegularFile(path, UINT64_MAX);
}

}  // namespace

Result<int64_t> Spool::Append(const std::vector<std::string>& lines) const {
  if (lines.empty()) return 0;
  int64_t limit = max_bytes <= 0 ? kDefaultMaxBytes : max_bytes;
  int64_t not_taken = 0;
  std::string path = Join(dir, "pending.jsonl");
  auto s = WithLock(*this, [&]() -> Status {
    int fd = ::open(path.c_str(),
                    O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
    if (fd < 0) {
      if (errno == ELOOP || errno == ENXIO) {
        return errors::Errorf("localingest: {} is not a regular file", path);
      }
      return sys::ErrnoError(errno, "open", path);
    }
    struct stat st;
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
      ::close(fd);
      return errors::Errorf("localingest: {} is not a regular file", path);
    }
    (void)::fchmod(fd, 0600);
    int64_t size = st.st_size;
    std::string batch;
    for (const auto& raw : lines) {
      std::string_view l = raw;
      if (!l.empty() && l.back() == '\n') l.remove_suffix(1);
      if (l.empty() || l.find('\n') != std::string_view::npos || l.size() > kMaxLineBytes ||
          size + static_cast<int64_t>(batch.size() + l.size() + 1) > limit) {
        ++not_taken;
        continue;
      }
      batch.append(l);
      batch.push_back('\n');
    }
    size_t done = 0;
    while (done < batch.size()) {
      ssize_t n = ::write(fd, batch.data() + done, batch.size() - done);
      if (n < 0) {
        if (errno == EINTR) continue;
        int e = errno;
        ::close(fd);
        return sys::ErrnoError(e, "write", path);
      }
      done += static_cast<size_t>(n);
    }
    if (::close(fd) != 0) return sys::ErrnoError(errno, "close", path);
    return {};
  });
  if (!s) return s.error();
  return not_taken;
}

Handled Spool::Drain(int64_t most,
                     const std::function<Handled(const std::vector<std::string>&)>& sender) const {
  if (most <= 0) return {};
  // Never fall back to a relative "pending.jsonl" in the working directory.
  if (dir.empty()) return {0, errors::New("localingest: spool directory is not set")};
  std::string path = Join(dir, "pending.jsonl");
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0 && errno == ENOENT) return {};
  auto drain_fd = detail::OpenLockFile(Join(dir, "drain.lock"));
  if (!drain_fd) return {0, drain_fd.error()};
  // Closing the file also ends the lock.
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{*drain_fd};
  auto got = detail::TryLock(*drain_fd);
  if (!got) return {0, got.error()};
  if (!*got) return {};  // another process drains

  std::vector<std::string> batch;
  auto read = WithLock(*this, [&]() -> Status {
    auto data = ReadPending(path);
    if (!data) {
      if (errors::Is(data.error(), sys::ErrNotExist)) return {};
      return data.error();
    }
    batch = SplitLines(*data);
    if (static_cast<int64_t>(batch.size()) > most) batch.resize(static_cast<size_t>(most));
    return {};
  });
  if (!read) return {0, read.error()};
  if (batch.empty()) return {};

  Handled sent = sender(batch);
  int64_t k = std::clamp<int64_t>(sent.count, 0, static_cast<int64_t>(batch.size()));
  if (k == 0) return {0, sent.error};

  int64_t dropped = 0;
  auto rewrite = WithLock(*this, [&]() -> Status {
    auto data = ReadPending(path);
    if (!data) {
      if (errors::Is(data.error(), sys::ErrNotExist)) return {};
      return data.error();
    }
    std::vector<std::string> now = SplitLines(*data);
    dropped = std::min<int64_t>(k, static_cast<int64_t>(now.size()));
    if (dropped == static_cast<int64_t>(now.size())) {
      if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
        return sys::ErrnoError(errno, "remove", path);
      }
      return {};
    }
    std::string rest;
    for (size_t i = static_cast<size_t>(dropped); i < now.size(); ++i) {
      rest += now[i];
      rest.push_back('\n');
    }
    std::string tmpl = path + ".XXXXXX";
    int fd = ::mkstemp(tmpl.data());
    if (fd < 0) return sys::ErrnoError(errno, "createtemp", path);
    auto fail = [&](Error e) -> Status {
      ::unlink(tmpl.c_str());
      return e;
    };
    (void)::fchmod(fd, 0600);
    size_t done = 0;
    while (done < rest.size()) {
      ssize_t n = ::write(fd, rest.data() + done, rest.size() - done);
      if (n < 0) {
        if (errno == EINTR) continue;
        int e = errno;
        ::close(fd);
        return fail(sys::ErrnoError(e, "write", tmpl));
      }
      done += static_cast<size_t>(n);
    }
    if (::close(fd) != 0) return fail(sys::ErrnoError(errno, "close", tmpl));
    if (::rename(tmpl.c_str(), path.c_str()) != 0) {
      return fail(sys::ErrnoError(errno, "rename", tmpl));
    }
    return {};
  });
  if (!rewrite) return {dropped, rewrite.error()};
  return {dropped, sent.error};
}

Result<Spool::Count> Spool::Pending() const {
  if (dir.empty()) return errors::New("localingest: spool directory is not set");
  auto data = ReadPending(Join(dir, "pending.jsonl"));
  if (!data) {
    if (errors::Is(data.error(), sys::ErrNotExist)) return Count{};
    return data.error();
  }
  return Count{static_cast<int64_t>(SplitLines(*data).size()), static_cast<int64_t>(data->size())};
}

}  // namespace wispen::morvellanobserve::localingest
