#include "internal/endpoint/writer/writer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <mutex>
#include <set>
#include <system_error>
#include <utility>

#include "internal/endpoint/config/config.h"
#include "lib/sys/sys.h"
#include "pkg/morvellanobserve/dedupe.h"
#include "pkg/morvellanobserve/event_id.h"
#include "pkg/morvellanobserve/filelock/filelock.h"
#include "pkg/morvellanobserve/fit.h"
#include "pkg/morvellanobserve/localingest/localingest.h"
#include "pkg/morvellanobserve/logfile.h"
#include "pkg/morvellanobserve/sanitize_event.h"

namespace wispen::endpoint::writer {

namespace fs = std::filesystem;
namespace mo = morvellanobserve;

namespace {

constexpr size_t kLastLineMax = 66560;

const mo::localingest::Deliverer& DefaultDeliverer() {
  static const auto* deliverer = new mo::localingest::Deliverer();
  return *deliverer;
}

Error SystemError(int err, std::string_view what) {
  return errors::Errorf("{}: {}", what, std::generic_category().message(err));
}

Status MakeLogDir(const fs::path& log_path) {
  fs::path dir = log_path.parent_path();
  if (dir.empty()) return {};
  // The usual case, a folder that exists, needs neither the family's modes
  // nor the walk up its parents.
  struct stat st;
  if (::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
  return sys::MkdirAll(dir, mo::RuntimeLogModes(log_path).dir_mode);
}

Status WriteAll(int fd, std::string_view data) {
  // One write call; a short write is an error rather than a torn retry.
  ssize_t n;
  do {
    n = ::write(fd, data.data(), data.size());
  } while (n < 0 && errno == EINTR);
  if (n < 0) return SystemError(errno, "write runtime log");
  if (static_cast<size_t>(n) != data.size())
    return errors::Errorf("write runtime log: short write of {} of {} bytes", n, data.size());
  return {};
}

// A writer killed in the middle of its write leaves a last line without its
// newline. Under the held lock no other writer is mid-write, so such a tail is
// a dead writer's torn record: cut it back to the last whole line, so the next
// line neither fuses with it nor rotates out beside it. The event it held was
// never recorded and is offered again by whoever retries it.
Status CutTornTail(const fs::path& path, const mo::RuntimeLogModeSet& modes) {
  struct stat opened;
  auto log = mo::OpenRuntimeLogFile(path, path, O_RDWR | O_CLOEXEC, modes, &opened);
  if (!log) return errors::ErrnoOf(log.error()) == ENOENT ? Status{} : Status{log.error()};
  off_t end = opened.st_size;
  char last = '\n';
  if (end == 0 || ::pread(log->fd(), &last, 1, end - 1) != 1 || last == '\n') return log->Close();
  std::string block(64 * 1024, '\0');
  off_t keep = 0;
  for (off_t hi = end; hi > 0;) {
    off_t lo = hi > static_cast<off_t>(block.size()) ? hi - static_cast<off_t>(block.size()) : 0;
    ssize_t n = ::pread(log->fd(), block.data(), static_cast<size_t>(hi - lo), lo);
    if (n != hi - lo) return SystemError(errno, "read runtime log tail");
    size_t nl = std::string_view(block.data(), static_cast<size_t>(n)).rfind('\n');
    if (nl != std::string_view::npos) {
      keep = lo + static_cast<off_t>(nl) + 1;
      break;
    }
    hi = lo;
  }
  if (::ftruncate(log->fd(), keep) != 0) return SystemError(errno, "cut torn runtime log line");
  return log->Close();
}

// Runs under the held lock; the lock is released by the caller.
Status AppendLocked(const fs::path& path, const std::string& line, int64_t rotate_size,
                    int64_t archives, RetentionGuard* guard, Budget* budget,
                    const mo::RuntimeLogModeSet& modes) {
  std::string_view without_newline(line);
  if (!without_newline.empty() && without_newline.back() == '\n') without_newline.remove_suffix(1);
  if (mo::IsDuplicateEndpointEvent(path, without_newline, mo::kDefaultDedupeWindowNanos)) return {};
  int64_t length = static_cast<int64_t>(line.size());
  if (budget != nullptr) {
    Status charged = ChargeBudget(budget, length);
    if (!charged) return charged;
  }
  auto give_back = [&](Status st) {
    if (!st && budget != nullptr) budget->Release(length);
    return st;
  };
  if (guard != nullptr) {
    Status ok = CheckRetention(guard, path, rotate_size, archives, length);
    if (!ok) return give_back(std::move(ok));
  }
  if (Status cut = CutTornTail(path, modes); !cut) return give_back(std::move(cut));
  (void)mo::RotateRuntimeLog(path, rotate_size, archives, length);
  struct stat opened;
  auto log = mo::OpenRuntimeLogFile(path, path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, modes,
                                    &opened);
  if (!log) return give_back(log.error());
  // The open's own fstat is the file just before the write: nothing else
  // writes under the lock, and settling the mode changes neither identity,
  // size nor modification time.
  const std::optional<mo::LogFileState> before = mo::LogFileStateOf(opened);
  Status written = WriteAll(log->fd(), line);
  if (!written) return give_back(std::move(written));
  // Lets the next duplicate check of this process extend what it read.
  if (const auto after = mo::StatLogFile(log->fd()); before && after) {
    mo::NoteEndpointAppend(path, line, *before, *after);
  }
  if (guard != nullptr) guard->Record(path, archives, line, StatFd(log->fd()));
  Status closed = log->Close();
  if (!closed) return give_back(std::move(closed));
  return {};
}

}  // namespace

fs::path DefaultPath(bool user_mode) {
  if (!user_mode) return config::SystemLogPath();
  std::string home = sys::GetenvOr("HOME");
  fs::path base = sys::TrimSpace(home).empty() ? fs::path(".") : fs::path(home);
  return base / ".wispen" / "endpoint" / "logs" / "runtime.jsonl";
}

void DefaultWarn(const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

mo::Excerpter* Excerpts(bool user_mode) {
  fs::path plan = config::BaseDir(user_mode) / "rules" / ".excerpt-plan-2.json";
  mo::Excerpter* ex = mo::ExcerptsFor(plan.string(), kExcerptScanBudget);
  static std::mutex mu;
  static auto* reported = new std::set<const mo::Excerpter*>();
  std::lock_guard lock(mu);
  if (reported->insert(ex).second) {
    (void)ex->ReportPlanErrors([](const Error& err) {
      if (errors::Is(err, sys::ErrNotExist)) return;
      Warn(fmt::format(
          "wispen: warning: {}; past the first 4 KB of a prompt, tool description, tool result "
          "or command output, events keep only what the built-in rules match until it is fixed "
          "(`wispen endpoint repair` writes it again)\n",
          err.Message()));
    });
  }
  return ex;
}

Status appendJSONL(const fs::path& path, const std::string& line, int64_t rotate_size,
                   int64_t archives, RetentionGuard* guard, Budget* budget) {
  Status dir = MakeLogDir(path);
  if (!dir) return dir;
  fs::path lock_path = path;
  lock_path += ".lock";
  // One answer for the lock and the log: working the modes out resolves the
  // links on the way to the log and the home folder.
  const mo::RuntimeLogModeSet modes = mo::RuntimeLogModes(path);
  auto lock_file =
      mo::OpenRuntimeLogFile(lock_path, path, O_RDWR | O_CREAT | O_CLOEXEC, modes);
  if (!lock_file) return lock_file.error();
  auto lock = mo::filelock::Exclusive(lock_file->fd());
  if (!lock) return lock.error();
  Status result = AppendLocked(path, line, rotate_size, archives, guard, budget, modes);
  Status released = lock->Release();
  (void)lock_file->Close();
  if (!result) return result;
  return released;
}

Result<fs::path> DefaultAppendEvent(Options options, mo::Event event) {
  fs::path path = options.path.empty() ? DefaultPath(options.user_mode) : fs::path(options.path);
  int64_t max_bytes = options.max_bytes == 0 ? kDefaultMaxBytes : options.max_bytes;
  int64_t rotate_size = options.rotate_size <= 0 ? kDefaultRotateSize : options.rotate_size;
  int64_t archives =
      options.rotate_archives <= 0 ? kDefaultRotateArchives : options.rotate_archives;

  mo::AttachDerivedTrace(&event);
  event = mo::SanitizeEventWith(std::move(event), max_bytes, true, 0, Excerpts(options.user_mode));
  Status valid = mo::Validate(event);
  if (!valid) return valid.error();
  std::string line = mo::MarshalEvent(event);
  mo::StampFunc stamp;
  if (event.event.id.empty()) {
    stamp = [&event](std::string_view id) -> Result<std::string> {
      mo::Event copy = event;
      copy.event.id = std::string(id);
      return mo::MarshalEvent(copy);
    };
  }
  auto fitted = mo::FitEventLine(line, max_bytes, stamp);
  if (!fitted) return fitted.error();
  std::string with_newline = *fitted + "\n";

  const auto& deliverer = DefaultDeliverer();
  if (options.guard == nullptr && options.budget == nullptr && deliverer.Applies(path.string())) {
    auto direct = [&path, rotate_size, archives](const std::string& l) -> Status {
      return appendJSONL(path, l + "\n", rotate_size, archives, nullptr, nullptr);
    };
    auto delivery = deliverer.WriteOutcome(path.string(), *fitted, direct);
    if (!delivery.status) return delivery.status.error();
    if (delivery.outcome == mo::localingest::Outcome::kSpooled && options.require_written)
      return Error(ErrSpooled);
    return path;
  }
  Status appended =
      appendJSONL(path, with_newline, rotate_size, archives, options.guard, options.budget);
  if (!appended) return appended.error();
  return path;
}

Status EnsureRuntimeFile(const fs::path& log_path) {
  Status dir = MakeLogDir(log_path);
  if (!dir) return dir;
  auto log = mo::OpenRuntimeLogFile(log_path, log_path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC);
  if (!log) return log.error();
  return log->Close();
}

Result<std::string> LastLine(const fs::path& log_path) {
  auto log = mo::OpenRuntimeLogFile(log_path, log_path, O_RDONLY | O_CLOEXEC);
  if (!log) return log.error();
  std::string last, current, buf(65536, '\0');
  bool have_current = false;
  for (;;) {
    ssize_t n = ::read(log->fd(), buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return SystemError(errno, "read runtime log");
    }
    if (n == 0) break;
    std::string_view chunk(buf.data(), static_cast<size_t>(n));
    while (!chunk.empty()) {
      size_t nl = chunk.find('\n');
      current.append(chunk.substr(0, nl));
      have_current = true;
      if (current.size() > kLastLineMax)
        return errors::Errorf("read runtime log {}: line too long", log_path.string());
      if (nl == std::string_view::npos) break;
      if (!current.empty() && current.back() == '\r') current.pop_back();
      last = std::move(current);
      current.clear();
      have_current = false;
      chunk.remove_prefix(nl + 1);
    }
  }
  if (have_current && !current.empty()) {
    if (current.back() == '\r') current.pop_back();
    last = std::move(current);
  }
  return last;
}

}  // namespace wispen::endpoint::writer
