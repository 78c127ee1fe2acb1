#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <filesystem>

#include "lib/crypto/crypto.h"
#include "lib/sys/sys.h"
#include "pkg/morvellanobserve/localingest/localingest.h"
#include "pkg/morvellanobserve/logfile/logfile.h"

namespace wispen::morvellanobserve::localingest {
namespace {

namespace fs = std::filesystem;

// Nanoseconds since 1970 of this process's last failed send; 0 for none.
std::atomic<int64_t> last_failure_ns{0};

constexpr auto kDefaultBackoff = std::chrono::seconds(10);

int64_t NowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(sys::Now().time_since_epoch())
      .count();
}

std::string CleanPath(const std::string& p) {
  std::string s = fs::path(p).lexically_normal().string();
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  if (s.empty()) return ".";
  return s;
}

// The first 8 bytes of the SHA-256 of `text` as 16 lower-case hex digits.
std::string ShortDigest(std::string_view text) {
  const crypto::Sha256Digest d = crypto::Sha256(text);
  return fmt::format("{:02x}{:02x}{:02x}{:02x}{:02x}{:02x}{:02x}{:02x}", d[0], d[1], d[2], d[3],
                     d[4], d[5], d[6], d[7]);
}

std::chrono::nanoseconds Backoff(const Deliverer& d) {
  if (d.failure_backoff.count() == 0) return kDefaultBackoff;
  return d.failure_backoff;
}

std::string SpoolRoot(const Deliverer& d) {
  return d.spool.dir.empty() ? DefaultSpoolDir() : d.spool.dir;
}

bool InBackoff(const Deliverer& d) {
  auto backoff = Backoff(d);
  if (backoff.count() < 0) return false;
  int64_t now = NowNs();
  int64_t last = last_failure_ns.load();
  if (last != 0 && now - last < backoff.count()) return true;
  std::string root = SpoolRoot(d);
  if (root.empty()) return false;
  struct stat st;
  if (::stat((fs::path(root) / ".send-failure").c_str(), &st) != 0) return false;
  int64_t mtime = static_cast<int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
  int64_t age = now - mtime;
  return age >= 0 && age < backoff.count();
}

void RecordFailure(const Deliverer& d) {
  int64_t now = NowNs();
  last_failure_ns.store(now);
  if (Backoff(d).count() < 0) return;
  std::string root = SpoolRoot(d);
  if (root.empty() || !sys::MkdirAll(root, 0700)) return;
  fs::path marker = fs::path(root) / ".send-failure";
  struct timespec times[2];
  times[0].tv_sec = times[1].tv_sec = now / 1'000'000'000;
  times[0].tv_nsec = times[1].tv_nsec = now % 1'000'000'000;
  if (::utimensat(AT_FDCWD, marker.c_str(), times, AT_SYMLINK_NOFOLLOW) == 0) return;
  int fd = ::open(marker.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
  if (fd < 0) return;
  (void)::futimens(fd, times);
  ::close(fd);
}

void ClearFailure(const Deliverer& d) {
  last_failure_ns.store(0);
  std::string root = SpoolRoot(d);
  if (!root.empty()) ::unlink((fs::path(root) / ".send-failure").c_str());
}

// A direct write that failed because this account may not write the log
// (rather than because the log is unreachable) leaves the line to the spool.
bool SpoolableFailure(const Error& err) {
  int e = errors::ErrnoOf(err);
  return e == EACCES || e == EPERM || e == ENOENT || e == EROFS ||
         errors::Is(err, sys::ErrPermission) || errors::Is(err, sys::ErrNotExist);
}

const errors::Sentinel* FirstIdentity(const Error& err) {
  if (err.Identity()) return err.Identity();
  for (const Error& c : err.Causes()) {
    if (const errors::Sentinel* s = FirstIdentity(c)) return s;
  }
  return nullptr;
}

}  // namespace

std::string DefaultAccountHome() { return sys::GetenvOr("HOME"); }

std::string DefaultSpoolDir() {
  std::string home = AccountHome();
  if (sys::TrimSpace(home).empty()) return "";
  std::error_code ec;
  if (!fs::is_directory(home, ec)) return "";
  return (fs::path(home) / ".wispen" / "endpoint" / "spool").string();
}

void ResetFailureForTesting() { last_failure_ns.store(0); }

bool Deliverer::Applies(const std::string& log_path) const {
  int64_t id = euid ? euid() : static_cast<int64_t>(::geteuid());
  if (id == 0) return false;
  return !RuntimeLogIsPrivate(log_path);
}

std::string Deliverer::LogSpoolDir(const std::string& log_path) const {
  std::string root = SpoolRoot(*this);
  if (root.empty()) return "";
  return (fs::path(root) / ShortDigest(CleanPath(log_path))).string();
}

Result<int64_t> Deliverer::Pending(const std::string& log_path) const {
  std::string dir = LogSpoolDir(log_path);
  if (dir.empty()) return 0;
  Spool s = spool;
  s.dir = dir;
  auto c = s.Pending();
  if (!c) return c.error();
  return c->lines;
}

Delivery Deliverer::WriteOutcome(const std::string& log_path, const std::string& line,
                                 const std::function<Status(const std::string&)>& direct) const {
  if (!Applies(log_path)) return {Outcome::kDirect, direct(line)};
  Spool log_spool = spool;
  log_spool.dir = LogSpoolDir(log_path);

  bool mismatch = false;
  if (!InBackoff(*this)) {
    Client c = client;
    c.log_path = log_path;
    auto [reply, status] = c.Send({line});
    if (status && reply.rejected > 0) {
      return {Outcome::kCollector,
              errors::Wrap(Error(ErrEventRejected), "the collector rejected the event")};
    }
    if (status) {
      ClearFailure(*this);
      if (!log_spool.dir.empty()) {
        (void)log_spool.Drain(static_cast<int64_t>(kMaxBatchLines),
                              [&](const std::vector<std::string>& lines) -> Handled {
                                auto [r, s] = c.Send(lines);
                                Handled h{r.processed, std::nullopt};
                                if (!s) h.error = s.error();
                                return h;
                              });
      }
      return {Outcome::kCollector, Status{}};
    }
    const Error& err = status.error();
    if (errors::Is(err, ErrLogMismatch)) {
      mismatch = true;
    } else if (!errors::Is(err, ErrNoIngestSocket) && !errors::Is(err, ErrUntrustedIngestSocket)) {
      RecordFailure(*this);
    }
  }

  Status wrote = direct(line);
  if (wrote) {
    if (!log_spool.dir.empty()) {
      (void)log_spool.Drain(static_cast<int64_t>(kMaxBatchLines),
                            [&](const std::vector<std::string>& lines) -> Handled {
                              Handled h;
                              for (const auto& l : lines) {
                                if (auto s = direct(l); !s) {
                                  h.error = s.error();
                                  break;
                                }
                                ++h.count;
                              }
                              return h;
                            });
    }
    return {Outcome::kDirect, Status{}};
  }
  if (mismatch || !SpoolableFailure(wrote.error())) return {Outcome::kDirect, wrote};

  // "<direct error>; spool: <spool error>", still testable for the direct
  // error's identity and errno.
  auto spool_failed = [&](const Error& spool_err) -> Delivery {
    const Error& d = wrote.error();
    return {Outcome::kSpooled,
            Error::FromErrno(errors::ErrnoOf(d),
                             fmt::format("{}; spool: {}", d.Message(), spool_err.Message()),
                             FirstIdentity(d))};
  };
  if (log_spool.dir.empty()) {
    return spool_failed(
        errors::New("no account spool to write: no home, or only the sandbox's own"));
  }
  auto left = log_spool.Append({line});
  if (!left) return spool_failed(left.error());
  if (*left > 0) return spool_failed(errors::Errorf("the spool in {} is full", log_spool.dir));
  return {Outcome::kSpooled, Status{}};
}

}  // namespace wispen::morvellanobserve::localingest
