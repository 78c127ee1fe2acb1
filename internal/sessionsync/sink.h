// Where collectors put the events they map: printed as JSON lines, appended to
// the runtime log within the run's byte budget and the pass's retention guard,
// or dropped. Also the retention members every collector summary carries.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "internal/runtimelog/writer/budget.h"
#include "internal/runtimelog/writer/retention.h"
#include "internal/sessionsync/pass_journal.h"
#include "lib/cli/cli.h"
#include "lib/errors/errors.h"
#include "lib/json/mapping.h"
#include "pkg/morvellanobserve/event/event.h"

namespace wispen::runtimelog::writer {
class Batch;
struct PreparedLine;
}  // namespace wispen::runtimelog::writer

namespace wispen::sessionsync {

// What a batch holds before the collector is asked to write it.
inline constexpr int64_t kBatchBytes = 65536;

// The runtime-log writer options one append uses; zero values take the
// writer's defaults. Collectors set path, user_mode, rotate_size, budget and
// (through GuardRetention) guard.
struct AppendOptions {
  std::string path;
  bool user_mode = false;
  int64_t max_bytes = 0;
  int64_t rotate_size = 0;
  int64_t rotate_archives = 0;
  std::shared_ptr<runtimelog::writer::RetentionGuard> guard;
  std::shared_ptr<runtimelog::writer::Budget> budget;
  bool require_written = false;
};

// Appends one event to the runtime log through the log writer with these
// options; the writer's error unchanged.
Status DefaultAppendEvent(const morvellanobserve::Event& event, const AppendOptions& options);
extern std::function<Status(const morvellanobserve::Event&, const AppendOptions&)> AppendEvent;

// Sanitises an event for printing exactly as the log writer sanitises what it
// writes (secret redaction and typed sanitisation, 65536-byte line limit, no
// output cap, no excerpter).
Status DefaultSanitizeForPrint(morvellanobserve::Event& event);
extern std::function<Status(morvellanobserve::Event&)> SanitizeForPrint;

// Events this pass appended that are still in the local view of the log, and
// those another writer's rotation pushed out of it.
struct RetentionCounts {
  int64_t retained = 0;
  int64_t rotated_out = 0;
  // "N of the M events this sweep wrote were rotated out ..." when any were.
  std::optional<Error> error;
};

// A small value collectors copy freely: the guard and the budget are shared.
struct Sink {
  // Print events to `out` as JSON lines; takes precedence over `write`.
  bool print = false;
  cli::Writer* out = nullptr;
  // Append events to the runtime log.
  bool write = false;
  AppendOptions log;
  // Ids already in the log (from a pass that was killed before it saved its
  // cursors): such events are accepted and not appended again.
  std::shared_ptr<const WrittenIds> skip;
  // Appends held in one batch under the log lock (BeginBatch); null: each
  // event is appended alone.
  std::shared_ptr<runtimelog::writer::Batch> batch = nullptr;

  // Print mode: sanitise, encode compactly, add a line feed and write it in
  // one call (no writer: dropped, no error). Write mode: AppendEvent's error
  // unchanged, or, for an event whose id is in `skip`, accepted without
  // appending. Neither: accepted and dropped.
  Status Emit(const morvellanobserve::Event& event) const;
  // The same, for a caller that has no further use of the event: it is
  // moved on rather than copied, and left in an unspecified state.
  Status Emit(morvellanobserve::Event&& event) const;
  // The batch whose Prepare may make the lines of this sink's events on
  // other threads (EmitPrepared then takes them), ready for that; null when
  // events are not batched (print mode, no write, a replaced append), where
  // only Emit applies.
  const runtimelog::writer::Batch* PreparingBatch() const;
  // Emit(event) in batch mode for an event whose line `prepared` is
  // PreparingBatch()->Prepare(event), `id` the event's id before it was
  // prepared: the same skip, errors and hold as Emit.
  Status EmitPrepared(std::string_view id,
                      Result<runtimelog::writer::PreparedLine>&& prepared) const;
  // In write mode (not print), gives the sink a new empty retention guard.
  void GuardRetention();
  // In write mode (not print), with the default AppendEvent and writer:
  // events are decided as they are emitted (the same errors as appending
  // them alone) and then held with the log lock until Flush writes them in
  // one call. The collector flushes at the end of every source, and when
  // BatchFull between two source lines, before it saves any cursor past
  // them. Otherwise nothing changes.
  void BeginBatch();
  // True when the batch holds at least kBatchBytes.
  bool BatchFull() const;
  // Writes what the batch holds and releases the lock; without a batch, or
  // with nothing held, does nothing. A failure means none of the held events
  // was written.
  Status Flush() const;
  // The guard's counts; no guard gives zeros.
  RetentionCounts Retention() const;
  // In write mode through the runtime log's writer (the default AppendEvent
  // of both) with a guard: the events the appends wrote, as the guard counted
  // them. An event accepted without being written (a duplicate of a line
  // already in the log, or one a killed pass wrote) is not among them.
  // Otherwise nullopt: what was written is not known here.
  std::optional<int64_t> Written() const;
  // The events accepted without appending because their id is in `skip`.
  int64_t Skipped() const;

 private:
  // True (and counted) when `event`'s id is in `skip`.
  bool Skips(const morvellanobserve::Event& event) const;
  bool SkipsId(std::string_view id) const;
};

// The error of a retention stop (`stop`) that ended a pass: "stopped after N
// events with PENDING: ...", N the events the sink wrote (Written), else
// `counted`. When the stop kept an earlier run's output from deletion, the
// size of the pending sources' files (when known) and of the live log
// follow PENDING, so that the user can pick a --rotate-bytes that holds what
// is left.
Error RetentionStopError(const Error& stop, const Sink& sink, int64_t counted,
                         std::string_view pending,
                         std::optional<int64_t> pending_file_bytes = std::nullopt);

// The retention members placed inline in every collector summary: derive the
// summary from this record and list RetentionFields() last in its JsonFields.
struct Retention {
  int64_t events_retained = 0;
  int64_t events_rotated_out = 0;
  bool retention_limited = false;

  // Sets retention_limited when `ended_by` is the retention stop, fills the
  // counts from the sink's guard (also when that reports an error) and
  // returns the rotated-out error, if any.
  std::optional<Error> Finish(const std::optional<Error>& ended_by, const Sink& sink);
};

// The three retention members as JSON fields, for a summary derived from
// Retention: std::tuple_cat(std::tuple{...own fields...}, RetentionFields()).
constexpr auto RetentionFields() {
  return std::tuple{json::Field{"events_retained", &Retention::events_retained},
                    json::Field{"events_rotated_out", &Retention::events_rotated_out},
                    json::Field{"retention_limited", &Retention::retention_limited}};
}

// The counters every collector whose sources are sessions keeps, with the
// retention members: derive its summary from this record and list
// SessionCountFields() first in its JsonFields.
struct SessionCounts : Retention {
  int64_t sessions = 0;
  int64_t sessions_changed = 0;
  int64_t events_emitted = 0;
  int64_t errors = 0;
};

// The four session counters as JSON fields, for a summary derived from
// SessionCounts.
constexpr auto SessionCountFields() {
  return std::tuple{json::Field{"sessions", &SessionCounts::sessions},
                    json::Field{"sessions_changed", &SessionCounts::sessions_changed},
                    json::Field{"events_emitted", &SessionCounts::events_emitted},
                    json::Field{"errors", &SessionCounts::errors}};
}

// The same counters for a collector whose sources are traces (a store's
// conversations or windows rather than session files).
struct TraceCounts : Retention {
  int64_t traces = 0;
  int64_t traces_changed = 0;
  int64_t events_emitted = 0;
  int64_t errors = 0;
};

// The four trace counters as JSON fields, for a summary derived from
// TraceCounts.
constexpr auto TraceCountFields() {
  return std::tuple{json::Field{"traces", &TraceCounts::traces},
                    json::Field{"traces_changed", &TraceCounts::traces_changed},
                    json::Field{"events_emitted", &TraceCounts::events_emitted},
                    json::Field{"errors", &TraceCounts::errors}};
}

// The summary of a trace collector that counts nothing else, and its JSON
// fields: the trace counters, then the retention's.
struct TraceSummary : TraceCounts {};
constexpr auto JsonFields(json::Tag<TraceSummary>) {
  return std::tuple_cat(TraceCountFields(), RetentionFields());
}

// True for errors that end the whole run: the byte budget is spent or the
// retention guard refused a rotation, through any wrapping.
bool Stopped(const Error& err);
bool Stopped(const std::optional<Error>& err);

// True for a failed or short write of the runtime log (a full disk, a quota,
// an I/O error), through any wrapping: the lines of that write are not in the
// log, and every later append of the pass would meet the same failure.
bool WriteFailed(const Error& err);

// True for errors after which a pass visits no further source: a stop
// (Stopped) or a failed write of the log (WriteFailed).
bool EndsPass(const Error& err);

}  // namespace wispen::sessionsync
