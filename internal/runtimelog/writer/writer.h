// The runtime log writer: the one way the agent appends an event. It derives
// the trace ids, sanitises (with excerpts), validates, marshals, stamps the id
// and fits the line, then hands it to the local collector or appends it under
// the log lock after the duplicate check, the budget and retention guard, and
// size rotation. Knows nothing of who produced the event.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "internal/runtimelog/writer/budget.h"
#include "internal/runtimelog/writer/retention.h"
#include "lib/errors/errors.h"
#include "pkg/morvellanobserve/event/event.h"
#include "pkg/morvellanobserve/sanitize/excerpt.h"

namespace wispen::runtimelog::writer {

// A line that could only be spooled while the caller required it written.
inline constexpr errors::Sentinel ErrSpooled{
    "the event was spooled: the restricted runtime log refused it and the Wispen collector is "
    "unreachable"};

// A write to the runtime log that failed or wrote only part of its lines (a
// full disk, a quota, a file size limit, an I/O error). What reached the file
// of it is taken back, so the log ends in its last whole line; the lines were
// not written, and a caller appending many events stops there.
inline constexpr errors::Sentinel ErrLogWriteFailed{"the runtime log could not be written"};

inline constexpr int64_t kDefaultMaxBytes = 65536;
inline constexpr int64_t kDefaultRotateSize = 10485760;
inline constexpr int64_t kDefaultRotateArchives = 50;
inline constexpr int64_t kExcerptScanBudget = 1048576;

// Settings of one append, passed by value.
struct Options {
  std::string path;                 // empty: DefaultPath(user_mode)
  bool user_mode = false;           // chooses the default path and the excerpt plan
  int64_t max_bytes = 0;            // line cap without newline; exactly 0 means 65536
  int64_t rotate_size = 0;          // 0 or below means 10 MiB
  int64_t rotate_archives = 0;      // 0 or below means 50
  RetentionGuard* guard = nullptr;  // the run's retention guard, or none
  Budget* budget = nullptr;         // the run's byte budget, or none
  bool require_written = false;     // a spooled line is then an error
  // Batch only: called with each line as prepared (sanitised, redacted,
  // fitted, without newline) when it is added, for a caller that sends the
  // same lines to another destination as well.
  std::function<void(const std::string&)> prepared_line = {};
};

// Appends one event and returns the path written. Nothing is written when
// sanitising, validation, fitting, the directory, the lock, the budget or the
// guard fails; a duplicate of a recent line is a silent success; a failed
// rotation is not an error. The caller's event is not changed.
Result<std::filesystem::path> DefaultAppendEvent(Options options, morvellanobserve::Event event);
// Reached through this reference by the install flow. Defined in
// entry_points.cc, initialised to DefaultAppendEvent.
extern std::function<Result<std::filesystem::path>(Options, morvellanobserve::Event)> AppendEvent;

// Appends a run of events through the same steps as DefaultAppendEvent, under
// one hold of the log lock and with one write for many lines. Each event is
// decided when it is added (duplicate check, budget, retention guard,
// rotation) exactly as if every line added before it had been written, so Add
// gives the error AppendEvent would give for it; the lines are then held, with
// the lock, until Flush writes them (or a rotation or the duplicate check
// needs them written first). Lines that go to the local collector are handed
// over one by one as AppendEvent does. The destructor flushes; its error is
// lost, so a caller flushes before it relies on the lines being written.
// An event's line as a batch adds it, made off the thread that adds it
// (Batch::Prepare): the line without its newline, whether it is the plain
// encoding of the event, the sanitised event's action and, when kept, the
// sanitised event (which spares the duplicate check a read of the line; the
// answer is the same without it).
struct PreparedLine {
  std::string line;
  bool plain = false;
  std::string action;
  std::optional<morvellanobserve::Event> event;
};

class Batch {
 public:
  explicit Batch(Options options);
  ~Batch();
  Batch(const Batch&) = delete;
  Batch& operator=(const Batch&) = delete;

  // Prepares and decides one event; nothing is held when it fails. An event
  // passed as an rvalue is prepared in place (sanitised, stamped), not copied.
  Status Add(morvellanobserve::Event&& event);
  Status Add(const morvellanobserve::Event& event) { return Add(morvellanobserve::Event(event)); }
  // The first steps of Add (trace ids, sanitising with excerpts, validation,
  // encoding, the id stamp and the fit), which depend on the event alone:
  // safe to call on several threads at once, also while another thread adds,
  // once PrepareOn has been called. Add(e) is AddPrepared(Prepare(e)).
  Result<PreparedLine> Prepare(morvellanobserve::Event&& event, bool keep_event = true) const;
  // Works out once, on the adding thread, what Prepare reads: the resolved
  // options and the mode's excerpter.
  void PrepareOn();
  // The rest of Add for a line Prepare made of it: the hand-over to the
  // local collector, or the duplicate check, budget, retention guard,
  // rotation and hold.
  Status AddPrepared(PreparedLine&& prepared);
  // Writes the held lines and releases the lock. A failed write gives back
  // the budget of every held line: none of them counts as written. A write
  // that failed while an Add needed the held lines written first (before a
  // rotation or a duplicate check) is reported here too, and that Add and
  // every later one failed with it: no line added since the last successful
  // Flush is in the log.
  Status Flush();
  // The bytes held for the next write.
  int64_t held_bytes() const;

 private:
  struct Held;
  struct Fixed;
  Options options_;
  // What the options resolve to and the log's modes, worked out once.
  std::unique_ptr<Fixed> fixed_;
  morvellanobserve::Excerpter* excerpts_ = nullptr;
  std::unique_ptr<Held> held_;
};

// User mode: ~/.wispen/endpoint/logs/runtime.jsonl ("./.wispen/..." without a
// home). System mode: the system log path.
std::filesystem::path DefaultPath(bool user_mode);

// Creates the log's directory and an empty log when missing.
Status EnsureRuntimeFile(const std::filesystem::path& log_path);

// The last line of the log ("" for an empty file); a line longer than 66,560
// bytes is an error.
Result<std::string> LastLine(const std::filesystem::path& log_path);

// The mode's excerpter (plan in <base>/rules/.excerpt-plan-2.json, 1 MiB
// budget). The first time a process meets an excerpter it registers a
// warning on standard error for plan errors other than a missing file.
morvellanobserve::Excerpter* Excerpts(bool user_mode);

// The warning stream for plan errors; standard error unless replaced.
void DefaultWarn(const std::string& text);
extern std::function<void(const std::string&)> Warn;  // initialised to DefaultWarn

// Appends `line` (with its newline) directly under the log lock. `action`,
// when given, must be the action the line's event section holds: the
// duplicate check then need not read it out of the line.
Status appendJSONL(const std::filesystem::path& path, const std::string& line, int64_t rotate_size,
                   int64_t archives, RetentionGuard* guard, Budget* budget,
                   std::optional<std::string_view> action = std::nullopt);

}  // namespace wispen::runtimelog::writer
