#include "internal/sessionsync/sink.h"

#include <atomic>

#include "internal/sessionsync/sessionsync.h"

#include <fmt/format.h>

#include <filesystem>
#include <system_error>
#include <utility>

#include "internal/runtimelog/writer/writer.h"
#include "pkg/morvellanobserve/sanitize/sanitize_event.h"

namespace wispen::sessionsync {

namespace {
std::atomic<int> read_jobs{1};
constexpr size_t kReadChunkBytes = size_t{256} << 10;
std::atomic<size_t> read_chunk_bytes{kReadChunkBytes};
}  // namespace

void SetReadJobs(int jobs, size_t chunk_bytes) {
  read_jobs.store(jobs, std::memory_order_relaxed);
  read_chunk_bytes.store(chunk_bytes > 0 ? chunk_bytes : kReadChunkBytes, std::memory_order_relaxed);
}

int ReadJobs() { return read_jobs.load(std::memory_order_relaxed); }

size_t ReadChunkBytes() { return read_chunk_bytes.load(std::memory_order_relaxed); }

Status DefaultAppendEvent(const morvellanobserve::Event& event, const AppendOptions& options) {
  runtimelog::writer::Options w;
  w.path = options.path;
  w.user_mode = options.user_mode;
  w.max_bytes = options.max_bytes;
  w.rotate_size = options.rotate_size;
  w.rotate_archives = options.rotate_archives;
  w.guard = options.guard.get();
  w.budget = options.budget.get();
  w.require_written = options.require_written;
  auto written = runtimelog::writer::AppendEvent(std::move(w), event);
  if (!written) return written.error();
  return {};
}

Status DefaultSanitizeForPrint(morvellanobserve::Event& event) {
  event = morvellanobserve::SanitizeEventWith(std::move(event), 65536, true, 0, nullptr);
  return {};
}

bool Sink::Skips(const morvellanobserve::Event& event) const { return SkipsId(event.event.id); }

bool Sink::SkipsId(std::string_view id) const {
  if (!skip || id.empty() || !skip->Contains(id)) return false;
  skip->passed->fetch_add(1, std::memory_order_relaxed);
  return true;
}

int64_t Sink::Skipped() const { return skip ? skip->passed->load(std::memory_order_relaxed) : 0; }

Status Sink::Emit(const morvellanobserve::Event& event) const {
  if (print) {
    if (out == nullptr) return {};
    morvellanobserve::Event clean = event;
    if (auto s = SanitizeForPrint(clean); !s) return s;
    std::string line = morvellanobserve::MarshalEvent(clean);
    line.push_back('\n');
    out->Write(line);
    return {};
  }
  if (write) {
    if (Skips(event)) return {};
    if (batch) return batch->Add(event);
    return AppendEvent(event, log);
  }
  return {};
}

const runtimelog::writer::Batch* Sink::PreparingBatch() const {
  if (print || !write || !batch) return nullptr;
  batch->PrepareOn();
  return batch.get();
}

Status Sink::EmitPrepared(std::string_view id,
                          Result<runtimelog::writer::PreparedLine>&& prepared) const {
  if (SkipsId(id)) return {};
  if (!prepared) return prepared.error();
  return batch->AddPrepared(std::move(*prepared));
}

Status Sink::Emit(morvellanobserve::Event&& event) const {
  if (print || !write || !batch) return Emit(static_cast<const morvellanobserve::Event&>(event));
  if (Skips(event)) return {};
  return batch->Add(std::move(event));
}

namespace {

template <class F, class P>
bool Targets(const std::function<F>& f, P fn) {
  const P* target = f.template target<P>();
  return target != nullptr && *target == fn;
}

}  // namespace

void Sink::BeginBatch() {
  if (!write || print) return;
  if (!Targets(AppendEvent, &DefaultAppendEvent) ||
      !Targets(runtimelog::writer::AppendEvent, &runtimelog::writer::DefaultAppendEvent)) {
    return;
  }
  runtimelog::writer::Options w;
  w.path = log.path;
  w.user_mode = log.user_mode;
  w.max_bytes = log.max_bytes;
  w.rotate_size = log.rotate_size;
  w.rotate_archives = log.rotate_archives;
  w.guard = log.guard.get();
  w.budget = log.budget.get();
  w.require_written = log.require_written;
  batch = std::make_shared<runtimelog::writer::Batch>(std::move(w));
}

bool Sink::BatchFull() const { return batch && batch->held_bytes() >= kBatchBytes; }

Status Sink::Flush() const {
  if (!batch) return {};
  return batch->Flush();
}

void Sink::GuardRetention() {
  if (write && !print) log.guard = std::make_shared<runtimelog::writer::RetentionGuard>();
}

RetentionCounts Sink::Retention() const {
  RetentionCounts counts;
  if (!log.guard) return counts;
  counts.retained = log.guard->Retained();
  const int64_t written = log.guard->Written();
  counts.rotated_out = written - counts.retained;
  if (counts.rotated_out == 0) return counts;
  counts.error = errors::Errorf(
      "{} of the {} events this sweep wrote were rotated out of the local view of the runtime log "
      "by another writer before it finished",
      counts.rotated_out, written);
  return counts;
}

std::optional<int64_t> Sink::Written() const {
  if (!write || print || !log.guard) return std::nullopt;
  if (!Targets(AppendEvent, &DefaultAppendEvent) ||
      !Targets(runtimelog::writer::AppendEvent, &runtimelog::writer::DefaultAppendEvent)) {
    return std::nullopt;
  }
  return log.guard->Written();
}

Error RetentionStopError(const Error& stop, const Sink& sink, int64_t counted,
                         std::string_view pending, std::optional<int64_t> pending_file_bytes) {
  const int64_t written = sink.Written().value_or(counted);
  if (!errors::Is(stop, runtimelog::writer::ErrBackfillOutputAtRisk)) {
    return errors::Wrap(stop, "stopped after {} events with {}", written, pending);
  }
  const std::filesystem::path log = sink.log.path.empty()
                                        ? runtimelog::writer::DefaultPath(sink.log.user_mode)
                                        : std::filesystem::path(sink.log.path);
  std::error_code ec;
  const auto size = std::filesystem::file_size(log, ec);
  const std::string files =
      pending_file_bytes ? fmt::format(" (their files hold {} bytes)", *pending_file_bytes) : "";
  return errors::Wrap(stop, "stopped after {} events with {}{}; the live log holds {} bytes",
                      written, pending, files, ec ? 0 : static_cast<int64_t>(size));
}

std::optional<Error> Retention::Finish(const std::optional<Error>& ended_by, const Sink& sink) {
  if (ended_by && errors::Is(*ended_by, runtimelog::writer::ErrLocalViewFull)) {
    retention_limited = true;
  }
  RetentionCounts counts = sink.Retention();
  events_retained = counts.retained;
  events_rotated_out = counts.rotated_out;
  return counts.error;
}

bool Stopped(const Error& err) {
  return errors::Is(err, runtimelog::writer::ErrBudgetExceeded) ||
         runtimelog::writer::IsRetentionStop(err);
}

bool Stopped(const std::optional<Error>& err) { return err && Stopped(*err); }

bool WriteFailed(const Error& err) { return errors::Is(err, runtimelog::writer::ErrLogWriteFailed); }

bool EndsPass(const Error& err) { return Stopped(err) || WriteFailed(err); }

// The replaceable entry points declared in sink.h, defined once here
// rather than in every file that includes it.
std::function<Status(const morvellanobserve::Event&, const AppendOptions&)> AppendEvent =
    DefaultAppendEvent;
std::function<Status(morvellanobserve::Event&)> SanitizeForPrint = DefaultSanitizeForPrint;

}  // namespace wispen::sessionsync
