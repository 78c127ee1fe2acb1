#include "internal/runtimelog/writer/writer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <mutex>
#include <set>
#include <system_error>
#include <utility>

#include "internal/runtimelog/config/config.h"
#include "lib/sys/sys.h"
#include "pkg/morvellanobserve/dedupe/dedupe.h"
#include "pkg/morvellanobserve/dedupe/event_id.h"
#include "pkg/morvellanobserve/filelock/filelock.h"
#include "pkg/morvellanobserve/localingest/localingest.h"
#include "pkg/morvellanobserve/logfile/logfile.h"
#include "pkg/morvellanobserve/sanitize/fit.h"
#include "pkg/morvellanobserve/sanitize/sanitize_event.h"

namespace wispen::runtimelog::writer {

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

// One write call; a short write is an error rather than a torn retry.
// `written` tells how many bytes reached the file either way.
Status WriteAll(int fd, std::string_view data, size_t& written) {
  written = 0;
  ssize_t n;
  do {
    n = ::write(fd, data.data(), data.size());
  } while (n < 0 && errno == EINTR);
  if (n < 0) {
    const int err = errno;
    return Error::FromErrno(err, SystemError(err, "write runtime log").Message(), &ErrLogWriteFailed);
  }
  written = static_cast<size_t>(n);
  if (written != data.size()) {
    return Error::FromErrno(
        0, fmt::format("write runtime log: short write of {} of {} bytes", n, data.size()),
        &ErrLogWriteFailed);
  }
  return {};
}

// After a short append (a full disk, a file size limit) the file ends in the
// part that was written. Its whole lines would be written again when the
// caller retries the batch, and its last line is torn: cut the file back to
// where the append began, so it ends in the last whole line it held before.
// Under the held lock nothing else appended, so that is the size now less
// what was written.
void TakeBackShortAppend(int fd, size_t written) {
  if (written == 0) return;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return;
  if (static_cast<size_t>(st.st_size) < written) return;
  (void)::ftruncate(fd, st.st_size - static_cast<off_t>(written));
}

// The steps of appending under the held log lock, shared by one append and a
// batch. The log is opened once (when it exists) and kept open; what the
// duplicate check remembers of its tail also answers whether the last line is
// whole. Lines are decided one by one, each exactly as if every line decided
// before it were already written, and are held until Flush writes them in one
// call: nothing else writes while the lock is held.
class HeldLog {
 public:
  struct Settings {
    int64_t rotate_size = 0;
    int64_t archives = 0;
    RetentionGuard* guard = nullptr;
    Budget* budget = nullptr;
    // The log's lock file, open read-write, which keeps the digest of the
    // log's tail the duplicate check reads; -1 for none.
    int digest_fd = -1;
  };

  HeldLog(fs::path path, const mo::RuntimeLogModeSet& modes, Settings settings)
      : path_(std::move(path)), modes_(modes), settings_(settings) {
    Reopen(O_RDWR | O_APPEND);
  }
  ~HeldLog() {
    if (!Held().empty()) GiveBackHeld();
  }

  int64_t held_bytes() const { return static_cast<int64_t>(Held().size()); }
  // The failure of a write of held lines, once one failed.
  const std::optional<Error>& write_failed() const { return write_failed_; }

  // The buffer of held lines once nothing is held, emptied, so that the next
  // hold of the log starts with its room instead of growing it again.
  std::string TakeBuffer() {
    if (!Held().empty()) return {};
    return std::move(held_);
  }
  void UseBuffer(std::string buffer) {
    if (!Held().empty()) return;
    buffer.clear();
    held_ = std::move(buffer);
  }

  // Decides one line (with its newline): a duplicate of a recent line is
  // dropped; otherwise the budget is charged, the retention guard consulted,
  // a torn last line cut, the log rotated when the line would overflow it,
  // and the line held. Nothing is held or charged when a step fails.
  // `action` is the event's action when the caller knows it; `event`, when
  // given, is the event the line (without its newline) encodes exactly.
  // With `borrow`, the caller keeps `line` as it is until the held lines are
  // written or given back: a first line is then held where it lies, not
  // copied (one append holds one line, which may be long).
  Status Stage(const std::string& line, std::optional<std::string_view> action = {},
               const mo::Event* event = nullptr, bool borrow = false) {
    // Lines held before a failed write are gone: nothing is decided after
    // them, so the caller never counts a later line as written past them.
    if (write_failed_) return *write_failed_;
    std::string_view without_newline(line);
    if (!without_newline.empty() && without_newline.back() == '\n') {
      without_newline.remove_suffix(1);
    }
    const bool duplicate = IsDuplicate(without_newline, action, event);
    if (write_failed_) return *write_failed_;
    if (duplicate) return {};
    const int64_t length = static_cast<int64_t>(line.size());
    if (settings_.budget != nullptr) {
      Status charged = ChargeBudget(settings_.budget, length);
      if (!charged) return charged;
    }
    auto give_back = [&](Status st) {
      if (!st && settings_.budget != nullptr) settings_.budget->Release(length);
      return st;
    };
    const bool due = RotationDue(length);
    if (due && !Held().empty()) {
      // The guard and the rotation look at the files as they are: write what
      // is held first.
      if (Status flushed = Flush(); !flushed) return give_back(std::move(flushed));
    }
    if (settings_.guard != nullptr && (due || !log_)) {
      Status ok =
          CheckRetention(settings_.guard, path_, settings_.rotate_size, settings_.archives, length);
      if (!ok) return give_back(std::move(ok));
    }
    if (open_error_) return give_back(*open_error_);
    if (Status cut = CutTornTail(); !cut) return give_back(std::move(cut));
    if (due || !log_) {
      (void)mo::RotateRuntimeLog(path_, settings_.rotate_size, settings_.archives, length);
      Reopen(O_RDWR | O_APPEND | O_CREAT);
      if (open_error_) return give_back(*open_error_);
      tail_checked_ = true;  // a file it had to create or just rotated in is whole
    }
    // Lets the next duplicate check extend what it read by this line.
    mo::LogFileState after = state_;
    after.size += length;
    after.mtime_nanos = mo::kUnwrittenMtime;
    mo::NoteEndpointAppend(path_, line, state_, after);
    state_ = after;
    if (borrow && !line.empty() && Held().empty()) {
      borrowed_ = line;
    } else {
      if (!borrowed_.empty()) {
        held_.assign(borrowed_);
        borrowed_ = {};
      }
      held_ += line;
    }
    held_lengths_.push_back(length);
    return {};
  }

  // Writes the held lines in one call. A failed write gives back the budget
  // of every held line and forgets what the duplicate check knew of the log.
  Status Flush() {
    const std::string_view held = Held();
    if (held.empty()) return {};
    const mo::LogFileState noted = state_;
    size_t reached = 0;
    Status written = WriteAll(log_.fd(), held, reached);
    if (!written) {
      TakeBackShortAppend(log_.fd(), reached);
      mo::ForgetEndpointTail(path_);
      GiveBackHeld();
      Restat();
      tail_checked_ = false;  // had the cut failed, the torn line is cut next time
      write_failed_ = written.error();
      return written;
    }
    // One fstat answers both the retention guard and the duplicate check.
    struct stat st {};
    const Result<FileStatus> status = [&]() -> Result<FileStatus> {
      if (::fstat(log_.fd(), &st) != 0) return sys::ErrnoError(errno, "stat");
      return FileStatus{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino),
                        static_cast<int64_t>(st.st_size)};
    }();
    if (status) {
      state_ = noted;
      state_.size = status->size;
      if (S_ISREG(st.st_mode)) state_ = mo::LogFileStateOf(st);
      mo::SettleEndpointAppends(path_, noted, state_);
    } else {
      mo::ForgetEndpointTail(path_);
    }
    if (settings_.guard != nullptr) {
      // Each line as if it had been written alone: the log's status after it.
      int64_t rest = static_cast<int64_t>(held.size());
      size_t at = 0;
      for (int64_t length : held_lengths_) {
        rest -= length;
        Result<FileStatus> after = status;
        if (after) after->size -= rest;
        settings_.guard->Record(path_, settings_.archives,
                                held.substr(at, static_cast<size_t>(length)),
                                after);
        at += static_cast<size_t>(length);
      }
    }
    held_.clear();
    borrowed_ = {};
    held_lengths_.clear();
    return {};
  }

  // Writes back what the duplicate check learnt of the log's tail, with the
  // lines written since, before the lock is released.
  void SaveDigest() {
    if (!log_ || settings_.digest_fd < 0 || !Held().empty()) return;
    mo::SaveEndpointTailDigest(path_, log_.fd(), settings_.digest_fd, state_);
  }

  // Closes the log; a failure is an error that gives back what the last line
  // charged, as when the line was appended alone.
  Status Close(int64_t last_length) {
    if (!log_) return {};
    Status closed = log_.Close();
    if (!closed && settings_.budget != nullptr && last_length > 0) {
      settings_.budget->Release(last_length);
    }
    return closed;
  }

 private:
  void Reopen(int flags) {
    open_error_.reset();
    (void)log_.Close();
    struct stat opened;
    auto log = mo::OpenRuntimeLogFile(path_, path_, flags | O_CLOEXEC, modes_, &opened);
    if (!log) {
      if (errors::ErrnoOf(log.error()) != ENOENT) open_error_ = log.error();
      return;
    }
    log_ = std::move(*log);
    state_ = mo::LogFileStateOf(opened);
    tail_checked_ = false;
  }

  void Restat() {
    if (!log_) return;
    if (auto now = mo::StatLogFile(log_.fd())) state_ = *now;
  }

  void GiveBackHeld() {
    if (settings_.budget != nullptr) {
      for (int64_t length : held_lengths_) settings_.budget->Release(length);
    }
    held_.clear();
    borrowed_ = {};
    held_lengths_.clear();
  }

  bool IsDuplicate(std::string_view line, std::optional<std::string_view> action,
                   const mo::Event* event) {
    if (!log_) {
      // A log that could not be opened as the writer opens it is still read
      // by the check as any reader would.
      return open_error_ &&
             mo::IsDuplicateEndpointEvent(path_, line, mo::kDefaultDedupeWindowNanos);
    }
    // With the event at hand its candidate comes from its members, and the
    // line is not read again.
    auto check = [&] {
      if (event != nullptr) {
        return mo::IsDuplicateEndpointEventOf(path_, log_.fd(), state_, line,
                                              mo::kDefaultDedupeWindowNanos, *event,
                                              settings_.digest_fd);
      }
      return mo::IsDuplicateEndpointEventIn(path_, log_.fd(), state_, line,
                                            mo::kDefaultDedupeWindowNanos, action,
                                            settings_.digest_fd);
    };
    auto dup = check();
    if (!dup) {
      // What was noted of the held lines is gone: write them, ask again.
      if (!Flush()) return false;
      dup = check();
    }
    return dup.value_or(false);
  }

  bool RotationDue(int64_t incoming) const {
    if (settings_.rotate_size <= 0 || !log_ || state_.size == 0) return false;
    return state_.size + incoming > settings_.rotate_size;
  }

  // A writer killed in the middle of its write leaves a last line without
  // its newline. Under the held lock no other writer is mid-write, so such a
  // tail is a dead writer's torn record: cut it back to the last whole line,
  // so the next line neither fuses with it nor rotates out beside it. The
  // event it held was never recorded and is offered again by whoever
  // retries it.
  Status CutTornTail() {
    if (tail_checked_ || !log_) return {};
    tail_checked_ = true;
    const off_t end = state_.size;
    if (end == 0) return {};
    if (auto whole = mo::EndpointTailEndsWithLineBreak(path_, state_); whole && *whole) return {};
    char last = '\n';
    if (::pread(log_.fd(), &last, 1, end - 1) != 1 || last == '\n') return {};
    std::string block(64 * 1024, '\0');
    off_t keep = 0;
    for (off_t hi = end; hi > 0;) {
      off_t lo = hi > static_cast<off_t>(block.size()) ? hi - static_cast<off_t>(block.size()) : 0;
      ssize_t n = ::pread(log_.fd(), block.data(), static_cast<size_t>(hi - lo), lo);
      if (n != hi - lo) return SystemError(errno, "read runtime log tail");
      size_t nl = std::string_view(block.data(), static_cast<size_t>(n)).rfind('\n');
      if (nl != std::string_view::npos) {
        keep = lo + static_cast<off_t>(nl) + 1;
        break;
      }
      hi = lo;
    }
    if (::ftruncate(log_.fd(), keep) != 0) return SystemError(errno, "cut torn runtime log line");
    Restat();
    return {};
  }

  fs::path path_;
  mo::RuntimeLogModeSet modes_;
  Settings settings_;
  mo::LogFile log_;
  std::optional<Error> open_error_;  // opening the existing log failed otherwise than missing
  mo::LogFileState state_;           // of log_, noted ahead while lines are held
  bool tail_checked_ = false;
  // The held lines' bytes: the one borrowed line, else held_.
  std::string_view Held() const { return borrowed_.empty() ? std::string_view(held_) : borrowed_; }
  std::string held_;
  std::string_view borrowed_;  // a held line the caller keeps (see Stage)
  std::vector<int64_t> held_lengths_;
  std::optional<Error> write_failed_;
};

// The log family's lock, taken on the lock file beside the log.
struct LogLock {
  mo::LogFile file;
  mo::filelock::Lock lock;
};

Result<LogLock> TakeLogLock(const fs::path& path, const mo::RuntimeLogModeSet& modes) {
  fs::path lock_path = path;
  lock_path += ".lock";
  auto lock_file = mo::OpenRuntimeLogFile(lock_path, path, O_RDWR | O_CREAT | O_CLOEXEC, modes);
  if (!lock_file) {
    // The folder is made only when the lock could not be opened for want of
    // it: the usual case, a folder that exists, costs no look of its own.
    // Any other failure is met again by the second open, as it would have
    // been after a look that found the folder.
    const int err = errors::ErrnoOf(lock_file.error());
    if (err != ENOENT && err != ENOTDIR) return lock_file.error();
    Status dir = MakeLogDir(path);
    if (!dir) return dir.error();
    lock_file = mo::OpenRuntimeLogFile(lock_path, path, O_RDWR | O_CREAT | O_CLOEXEC, modes);
    if (!lock_file) return lock_file.error();
  }
  auto lock = mo::filelock::Exclusive(lock_file->fd());
  if (!lock) return lock.error();
  return LogLock{std::move(*lock_file), std::move(*lock)};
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
    // The plan is loaded when an event first needs it: most events have no
    // text past the head the sanitiser keeps, and a hook call appends one.
    (void)ex->WatchPlanErrors([](const Error& err) {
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
                   int64_t archives, RetentionGuard* guard, Budget* budget,
                   std::optional<std::string_view> action) {
  // One answer for the lock and the log: working the modes out resolves the
  // links on the way to the log and the home folder.
  const mo::RuntimeLogModeSet modes = mo::RuntimeLogModes(path);
  auto lock = TakeLogLock(path, modes);
  if (!lock) return lock.error();
  Status result;
  {
    HeldLog log(path, modes, {rotate_size, archives, guard, budget, lock->file.fd()});
    const int64_t before = log.held_bytes();
    // The line outlives the held log: it is held where it lies.
    result = log.Stage(line, action, nullptr, /*borrow=*/true);
    const bool held = log.held_bytes() > before;
    if (result) result = log.Flush();
    if (result) log.SaveDigest();
    Status closed = log.Close(held ? static_cast<int64_t>(line.size()) : 0);
    if (result && held) result = std::move(closed);
  }
  Status released = lock->lock.Release();
  (void)lock->file.Close();
  if (!result) return result;
  return released;
}

namespace {

struct Resolved {
  fs::path path;
  int64_t max_bytes = 0;
  int64_t rotate_size = 0;
  int64_t archives = 0;
};

Resolved Resolve(const Options& options) {
  Resolved r;
  r.path = options.path.empty() ? DefaultPath(options.user_mode) : fs::path(options.path);
  r.max_bytes = options.max_bytes == 0 ? kDefaultMaxBytes : options.max_bytes;
  r.rotate_size = options.rotate_size <= 0 ? kDefaultRotateSize : options.rotate_size;
  r.archives = options.rotate_archives <= 0 ? kDefaultRotateArchives : options.rotate_archives;
  return r;
}

// The event's line as it is written, without its newline: trace ids,
// sanitising with excerpts, validation, encoding, the id stamp and the fit.
// `plain`, when given, tells whether the line is MarshalEvent(event) as the
// event now stands (neither fitted nor stamped).
Result<std::string> PrepareLine(const Resolved& r, mo::Excerpter* excerpts, mo::Event& event,
                                bool* plain = nullptr) {
  if (plain != nullptr) *plain = false;
  mo::AttachDerivedTrace(&event);
  // The sanitiser's own size check would encode the event a second time (or
  // bound its size): the one encoding below answers it instead. An event whose
  // encoding is over the cap is marked truncated and encoded again, as the
  // sanitiser would have marked it before the encoding.
  mo::SanitizeEventInPlace(event, 0, true, 0, excerpts);
  Status valid = mo::Validate(event);
  if (!valid) return valid.error();
  std::string line = mo::MarshalEvent(event);
  if (r.max_bytes > 0 && !event.truncated && static_cast<int64_t>(line.size()) > r.max_bytes) {
    event.truncated = true;
    line = mo::MarshalEvent(event);
  }
  mo::StampFunc stamp;
  if (event.event.id.empty()) {
    stamp = [&event](std::string_view id) -> Result<std::string> {
      mo::Event copy = event;
      copy.event.id = std::string(id);
      return mo::MarshalEvent(copy);
    };
  }
  // A line that fits and needs no id is written as encoded.
  if (!stamp && static_cast<int64_t>(line.size()) <= r.max_bytes) {
    if (plain != nullptr) *plain = true;
    return line;
  }
  return mo::FitEventLine(line, r.max_bytes, stamp);
}

// True when the line goes to the local collector rather than into the file.
bool Delivered(const Options& options, const Resolved& r) {
  return options.guard == nullptr && options.budget == nullptr &&
         DefaultDeliverer().Applies(r.path.string());
}

Result<fs::path> Deliver(const Options& options, const Resolved& r, const std::string& fitted) {
  const auto& deliverer = DefaultDeliverer();
  auto direct = [&r](const std::string& l) -> Status {
    return appendJSONL(r.path, l + "\n", r.rotate_size, r.archives, nullptr, nullptr);
  };
  auto delivery = deliverer.WriteOutcome(r.path.string(), fitted, direct);
  if (!delivery.status) return delivery.status.error();
  if (delivery.outcome == mo::localingest::Outcome::kSpooled && options.require_written)
    return Error(ErrSpooled);
  return r.path;
}

}  // namespace

Result<fs::path> DefaultAppendEvent(Options options, mo::Event event) {
  const Resolved r = Resolve(options);
  auto fitted = PrepareLine(r, Excerpts(options.user_mode), event);
  if (!fitted) return fitted.error();
  if (Delivered(options, r)) return Deliver(options, r, *fitted);
  std::string with_newline = std::move(*fitted);
  with_newline += '\n';
  Status appended =
      appendJSONL(r.path, with_newline, r.rotate_size, r.archives, options.guard, options.budget);
  if (!appended) return appended.error();
  return r.path;
}

struct Batch::Fixed {
  Resolved r;
  std::optional<mo::RuntimeLogModeSet> modes;
  std::string spare;  // the last hold's line buffer, for the next one
};

struct Batch::Held {
  Held(LogLock l, fs::path path, const mo::RuntimeLogModeSet& modes, HeldLog::Settings settings)
      : lock(std::move(l)), log(std::move(path), modes, settings) {}
  LogLock lock;
  HeldLog log;
  int64_t last_length = 0;
};

Batch::Batch(Options options) : options_(std::move(options)) {
  // The default path is worked out once for the batch.
  if (options_.path.empty()) options_.path = DefaultPath(options_.user_mode).string();
}

Batch::~Batch() { (void)Flush(); }

int64_t Batch::held_bytes() const { return held_ ? held_->log.held_bytes() : 0; }

void Batch::PrepareOn() {
  if (!fixed_) fixed_ = std::make_unique<Fixed>(Fixed{Resolve(options_), std::nullopt, {}});
  // The plan is looked up once for the batch.
  if (excerpts_ == nullptr) excerpts_ = Excerpts(options_.user_mode);
}

Result<PreparedLine> Batch::Prepare(mo::Event&& event, bool keep_event) const {
  PreparedLine p;
  auto fitted = PrepareLine(fixed_->r, excerpts_, event, &p.plain);
  if (!fitted) return fitted.error();
  p.line = std::move(*fitted);
  p.action = event.event.action;
  if (keep_event) p.event.emplace(std::move(event));
  return p;
}

Status Batch::Add(mo::Event&& event) {
  PrepareOn();
  auto prepared = Prepare(std::move(event));
  if (!prepared) return prepared.error();
  return AddPrepared(std::move(*prepared));
}

Status Batch::AddPrepared(PreparedLine&& prepared) {
  PrepareOn();
  const Resolved& r = fixed_->r;
  if (options_.prepared_line) options_.prepared_line(prepared.line);
  if (Delivered(options_, r)) {
    if (Status flushed = Flush(); !flushed) return flushed;
    auto delivered = Deliver(options_, r, prepared.line);
    if (!delivered) return delivered.error();
    return {};
  }
  std::string with_newline = std::move(prepared.line);
  with_newline += '\n';
  if (!held_) {
    // The modes follow from where the log lies, which one pass does not change.
    if (!fixed_->modes) fixed_->modes = mo::RuntimeLogModes(r.path);
    const mo::RuntimeLogModeSet& modes = *fixed_->modes;
    auto lock = TakeLogLock(r.path, modes);
    if (!lock) return lock.error();
    // A batch is a long-lived writer's (a sync, a collector): it checks
    // repeats against the tail it keeps in memory and neither reads nor
    // keeps the lock file's digest, which would cost it a write at every
    // flush. The next one-shot writer reads its lines as another writer's.
    // A digest an earlier one-shot append of this process keeps is dropped,
    // so that the batch's lines are not hashed for it.
    mo::DropEndpointTailDigest(r.path);
    held_ = std::make_unique<Held>(
        std::move(*lock), r.path, modes,
        HeldLog::Settings{r.rotate_size, r.archives, options_.guard, options_.budget});
    held_->log.UseBuffer(std::move(fixed_->spare));
  }
  const int64_t before = held_->log.held_bytes();
  // The sanitised event's action is the one its line holds.
  Status staged = held_->log.Stage(with_newline, prepared.action,
                                   prepared.plain && prepared.event ? &*prepared.event : nullptr);
  if (held_->log.held_bytes() != before) {
    held_->last_length = static_cast<int64_t>(with_newline.size());
  }
  return staged;
}

Status Batch::Flush() {
  if (!held_) return {};
  std::unique_ptr<Held> held = std::move(held_);
  Status result = held->log.Flush();
  if (result && held->log.write_failed()) result = *held->log.write_failed();
  if (fixed_) fixed_->spare = held->log.TakeBuffer();
  Status closed = held->log.Close(result ? held->last_length : 0);
  if (result) result = std::move(closed);
  Status released = held->lock.lock.Release();
  (void)held->lock.file.Close();
  if (!result) return result;
  return released;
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

}  // namespace wispen::runtimelog::writer
