// The scaffolding of one collection pass that every collector shares: the
// sink built from the collector's options, the loop over the sources with its
// failure accounting, and the end of the pass (retention counts, the joined
// error, the cursor save). What a source maps to stays with the collector.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "internal/runtimelog/writer/retention.h"
#include "internal/runtimelog/writer/writer.h"
#include "internal/sessionfs/sessionfs.h"
#include "internal/sessionsync/pass_journal.h"
#include "internal/sessionsync/sessionsync.h"
#include "internal/sessionsync/sink.h"
#include "internal/sessionwindow/sessionwindow.h"
#include "lib/errors/errors.h"
#include "lib/sys/sys.h"

namespace wispen::sessionsync {

// The opening of a pass over a store opened as `store`: its sources, listed
// and kept when active since `since` (all without it) by `time_of`. Nullopt
// when the store could not be opened or listed; the error is then in `out`.
template <class Summary, class Store, class TimeOf>
auto RecentSources(Collected<Summary>& out, const Result<Store>& store,
                   const std::optional<std::chrono::system_clock::time_point>& since,
                   TimeOf time_of) -> std::optional<std::remove_cvref_t<decltype(*store->List())>> {
  if (!store) {
    out.error = store.error();
    return std::nullopt;
  }
  auto listed = store->List();
  if (!listed) {
    out.error = listed.error();
    return std::nullopt;
  }
  return sessionwindow::Recent(*listed, since, time_of);
}

// As above, the listed sources first passed through `keep` (a function from
// the listed sources to those the pass is to read), then kept when recent.
template <class Summary, class Store, class TimeOf, class Keep>
auto RecentSources(Collected<Summary>& out, const Result<Store>& store,
                   const std::optional<std::chrono::system_clock::time_point>& since,
                   TimeOf time_of, Keep keep)
    -> std::optional<std::remove_cvref_t<decltype(*store->List())>> {
  if (!store) {
    out.error = store.error();
    return std::nullopt;
  }
  auto listed = store->List();
  if (!listed) {
    out.error = listed.error();
    return std::nullopt;
  }
  return sessionwindow::Recent(keep(*listed), since, time_of);
}

// The sources of a listing that may have failed part-way (`listed`, and
// `list_error` for what could not be listed) kept when active since `since`
// by `time_of`. Nullopt, with the error in `out`, when the listing failed
// and gave nothing; a partial listing's error goes on into the pass's
// failures (KeepListError).
template <class Summary, class Ref, class TimeOf>
std::optional<std::vector<Ref>> RecentListed(
    Collected<Summary>& out, const std::vector<Ref>& listed, const std::optional<Error>& list_error,
    const std::optional<std::chrono::system_clock::time_point>& since, TimeOf time_of) {
  if (list_error && listed.empty()) {
    out.error = list_error;
    return std::nullopt;
  }
  return sessionwindow::Recent(listed, since, time_of);
}

// The sources of `refs` a pass limited to one session and one workspace
// reads, in order: those whose `ID` is `session_id` (trimmed; blank: any)
// and whose folder, `folder_of(ref)` (nullopt: unknown), is `workspace`
// (blank: any) once both are cleaned (sessionfs::CleanFolder). A source of
// unknown folder is kept only when no workspace is asked for.
template <class Ref, class FolderOf>
std::vector<Ref> SessionInWorkspace(const std::vector<Ref>& refs, std::string_view session_id,
                                    std::string_view workspace, FolderOf folder_of) {
  const std::string session(sys::TrimSpace(session_id));
  const std::string folder = sessionfs::CleanFolder(workspace);
  if (session.empty() && folder.empty()) return refs;
  std::vector<Ref> out;
  for (const Ref& ref : refs) {
    if (!session.empty() && ref.ID != session) continue;
    if (!folder.empty()) {
      const std::optional<std::string> of = folder_of(ref);
      if (!of || sessionfs::CleanFolder(*of) != folder) continue;
    }
    out.push_back(ref);
  }
  return out;
}

// A pass over options that print (members Print, StatePath, Write) replays
// every source whole: no cursors, no appends.
template <class Options>
void ReplayWholeWhenPrinting(Options& o) {
  if (!o.Print) return;
  o.StatePath.clear();
  o.Write = false;
}

// The cursors a pass loaded; nullopt with the load error in `out`. The pass
// saves them when it ends (FinishPass).
template <class Summary, class State>
std::optional<State> LoadCursors(Collected<Summary>& out, Result<State> loaded) {
  if (!loaded) {
    out.error = loaded.error();
    return std::nullopt;
  }
  return std::move(*loaded);
}

// As LoadCursors, for cursors kept in an optional map, `Member` of the
// state: the map is present (empty when the file held none).
template <auto Member, class Summary, class State>
std::optional<State> LoadCursorMap(Collected<Summary>& out, Result<State> loaded) {
  auto state = LoadCursors(out, std::move(loaded));
  if (state && !((*state).*Member)) ((*state).*Member).emplace();
  return state;
}

// A sink for a collector's options (members Print, Out, Write, LogPath,
// UserMode, RotateBytes and Budget): printing to Out when Print, else
// appending to LogPath when Write. It carries `guard` as its retention guard;
// a pass gives itself a fresh one with GuardRetention.
template <class Options>
Sink SinkFor(const Options& o, std::shared_ptr<runtimelog::writer::RetentionGuard> guard = nullptr) {
  Sink sink;
  sink.print = o.Print;
  sink.out = o.Out;
  sink.write = o.Write;
  sink.log.path = o.LogPath;
  sink.log.user_mode = o.UserMode;
  sink.log.rotate_size = o.RotateBytes;
  sink.log.budget = o.Budget;
  sink.log.guard = std::move(guard);
  sink.skip = o.written;
  return sink;
}

// The sink of a pass: SinkFor the options with a fresh retention guard in
// write mode (GuardRetention), which Retention::Finish reads back.
template <class Options>
Sink PassSink(const Options& o) {
  Sink sink = SinkFor(o);
  sink.GuardRetention();
  return sink;
}

// The journal of a pass over a collector's options (members StatePath,
// Write, Print, LogPath, UserMode): begun on the cursor file and the log the
// sink appends to (the writer's default for the mode when LogPath is empty);
// inert for a pass that does not append. Its written() ids go into the
// options' `written` before the sink is built.
template <class Options>
Result<PassJournal> BeginJournal(const Options& o) {
  const std::string log =
      o.LogPath.empty() ? runtimelog::writer::DefaultPath(o.UserMode).string() : o.LogPath;
  return PassJournal::Begin(o.StatePath, log, o.Write && !o.Print);
}

// The journal of a pass whose collector builds its sinks from its options
// (members written and guard, beside BeginJournal's): begun, its ids put
// into `o.written`, and `o` given a fresh retention guard when the pass
// appends (Write without Print), which every sink built from `o` then
// carries. Nullopt with the journal's error in `out` when it could not begin.
template <class Summary, class Options>
std::optional<PassJournal> BeginGuardedJournal(Collected<Summary>& out, Options& o) {
  auto journal = BeginJournal(o);
  if (!journal) {
    out.error = journal.error();
    return std::nullopt;
  }
  o.written = journal->written();
  if (o.Write && !o.Print) o.guard = std::make_shared<runtimelog::writer::RetentionGuard>();
  return std::move(*journal);
}

// What BeginPass opens: the pass journal and the pass's sink.
struct OpenedPass {
  PassJournal journal;
  Sink sink;
};

// Opens the writing side of a pass over a collector's options: begins the
// journal (BeginJournal), puts the ids it already holds into `o.written`,
// builds the pass's sink (PassSink) and, where the options carry a `guard`
// for the collector's own emissions, gives them the sink's retention guard.
// Nullopt with the journal's error in `out` when the journal could not begin.
template <class Summary, class Options>
std::optional<OpenedPass> BeginPass(Collected<Summary>& out, Options& o) {
  auto journal = BeginJournal(o);
  if (!journal) {
    out.error = journal.error();
    return std::nullopt;
  }
  o.written = journal->written();
  OpenedPass opened{std::move(*journal), PassSink(o)};
  if constexpr (requires { o.guard; }) o.guard = opened.sink.log.guard;
  return opened;
}

// What OpenListedPass opens: the sources the pass reads, their cursors
// (LoadCursors) and the writing side of the pass (BeginPass).
template <class Refs, class State>
struct ListedPass {
  Refs refs;
  std::optional<State> state;
  std::optional<OpenedPass> begun;
};

// The opening of a pass over the sources of `store` (RecentSources over the
// options' Since, `keep` first), counted in the summary's `sessions`, then
// the cursors `load()` reads and the writing side of the pass over `o`.
// Nullopt when there is no source to read or a step failed; a failure's
// error is then in `out`.
template <class Summary, class Store, class Options, class TimeOf, class Keep, class Load>
auto OpenListedPass(Collected<Summary>& out, const Result<Store>& store, Options& o,
                    TimeOf time_of, Keep keep, const Load& load)
    -> std::optional<ListedPass<std::remove_cvref_t<decltype(*store->List())>,
                                std::remove_cvref_t<decltype(*load())>>> {
  auto listed = RecentSources(out, store, o.Since, time_of, keep);
  if (!listed) return std::nullopt;
  out.summary.sessions = static_cast<int64_t>(listed->size());
  if (listed->empty()) return std::nullopt;
  auto state = LoadCursors(out, load());
  if (!state) return std::nullopt;
  auto begun = BeginPass(out, o);
  if (!begun) return std::nullopt;
  return ListedPass<std::remove_cvref_t<decltype(*store->List())>,
                    std::remove_cvref_t<decltype(*load())>>{
      std::move(*listed), std::move(state), std::move(begun)};
}

// The opening of a pass over sources listed part-way (`listed`, and
// `list_error` for what could not be listed, as RecentListed takes them):
// those active since the options' Since by `time_of`, counted in the
// summary's `sessions`; with none, the listing's error (if any) is the
// pass's. Then the cursors `load()` reads, their map `Member` present
// (LoadCursorMap), and the writing side of the pass over `o` (BeginPass).
// Nullopt when there is no source to read or a step failed; a failure's
// error is then in `out`. The listing's error is left to the caller to keep
// among the pass's failures (KeepListError).
template <auto Member, class Summary, class Ref, class Options, class TimeOf, class Load>
auto OpenPartlyListedPass(Collected<Summary>& out, const std::vector<Ref>& listed,
                          const std::optional<Error>& list_error, Options& o, TimeOf time_of,
                          const Load& load)
    -> std::optional<ListedPass<std::vector<Ref>, std::remove_cvref_t<decltype(*load())>>> {
  auto recent = RecentListed(out, listed, list_error, o.Since, time_of);
  if (!recent) return std::nullopt;
  out.summary.sessions = static_cast<int64_t>(recent->size());
  if (recent->empty()) {
    out.error = list_error;
    return std::nullopt;
  }
  auto state = LoadCursorMap<Member>(out, load());
  if (!state) return std::nullopt;
  auto begun = BeginPass(out, o);
  if (!begun) return std::nullopt;
  return ListedPass<std::vector<Ref>, std::remove_cvref_t<decltype(*load())>>{
      std::move(*recent), std::move(state), std::move(begun)};
}

// The whole of a pass over the sources of a store, listed and filtered: the
// options copied and, when printing, replaying every source whole
// (ReplayWholeWhenPrinting); the store `open(options)` opens; the pass
// opened over it (OpenListedPass: the sources `keep(listed, options)` keeps
// when recent by `time_of`, the cursors `load(state_path)` reads); then, when
// there are sources to read, `run(store, listed_pass, options, collected)`
// collects them and finishes the pass.
template <class Summary, class Options, class Open, class TimeOf, class Keep, class Load,
          class Run>
Collected<Summary> ListedPassOnce(const Options& options, Open open, TimeOf time_of, Keep keep,
                                  Load load, Run run) {
  Collected<Summary> out;
  Options opts = options;
  ReplayWholeWhenPrinting(opts);
  auto store = open(opts);
  auto opened = OpenListedPass(
      out, store, opts, time_of, [&](const auto& all) { return keep(all, opts); },
      [&] { return load(opts.StatePath); });
  if (opened) run(*store, *opened, opts, out);
  return out;
}

// The events of one line-numbered source (a log read from line 1) as it is
// mapped, emitted in order, and where its cursor may move. After a failed
// emission nothing more is emitted, so the rest of the source is only read
// (its counts then cover the whole file); DoneLine tells the last line all
// of whose events are written, to which the cursor moves, so that the next
// pass maps the failing line again, with the same ids.
class LineEmitter {
 public:
  // Emits each event of `batch` (records with `Event` and `SourceLine`) with
  // `emit` (giving a Status), calling `written` with each one written. At
  // the first failure keeps the error and emits nothing more, in this call
  // or later ones.
  template <class Batch, class Emit, class Written>
  void EmitAll(Batch& batch, const Emit& emit, const Written& written) {
    if (error_) return;
    for (auto& ev : batch) {
      produced_ = true;
      if (auto st = emit(ev.Event); !st) {
        error_ = st.error();
        failed_line_ = ev.SourceLine;
        return;
      }
      written(ev);
      if (ev.SourceLine != group_line_) {
        previous_group_ = group_line_;
        group_line_ = ev.SourceLine;
      }
    }
  }
  // EmitAll, each event written counted in `count`, and `started` set once
  // the session start ("session.started") is written.
  template <class Batch, class Emit>
  void EmitCounting(Batch& batch, const Emit& emit, int64_t& count, bool& started) {
    EmitAll(batch, emit, [&](const auto& ev) {
      ++count;
      if (ev.Event.event.action == "session.started") started = true;
    });
  }
  // The failure of an emission; none while every event was written.
  const std::optional<Error>& error() const { return error_; }
  bool failed() const { return error_.has_value(); }
  // Whether any event was offered to `emit`, written or not.
  bool produced() const { return produced_; }
  // The last line all of whose events are written: the line of the latest
  // group of written events, or the one before it when the failed event
  // belongs to that latest group's line.
  int64_t DoneLine() const {
    return error_ && failed_line_ == group_line_ ? previous_group_ : group_line_;
  }
  // Moves `last_line` forward to DoneLine, never back.
  void Advance(int64_t& last_line) const {
    if (const int64_t done = DoneLine(); done > last_line) last_line = done;
  }

 private:
  std::optional<Error> error_;
  bool produced_ = false;
  int64_t failed_line_ = 0;
  // The lines of the last two groups of written events: the latest and the
  // one before it.
  int64_t group_line_ = 0;
  int64_t previous_group_ = 0;
};

// What collecting one source did: whether it changed anything (emitted
// events or moved its cursor as the collector counts it) and its failure.
struct SourceOutcome {
  bool changed = false;
  std::optional<Error> error;
};

// The end of a line-numbered source whose emission or read failed, or
// nullopt when neither did: the cursor's `last_line` moves forward to the
// emitter's DoneLine, then a failed emission is the outcome (changed), else
// the failed read (changed as `changed_on_read_error` says).
inline std::optional<SourceOutcome> FailedLines(const LineEmitter& emitted, const Status& read,
                                                int64_t& last_line,
                                                bool changed_on_read_error = false) {
  if (!emitted.failed() && read) return std::nullopt;
  emitted.Advance(last_line);
  if (emitted.failed()) return SourceOutcome{true, emitted.error()};
  return SourceOutcome{changed_on_read_error, read.error()};
}

// The end of a line-numbered source kept by a line cursor (members
// last_line, mod_time_ms, size_bytes) as listed (members ModTimeMS,
// SizeBytes), read up to its line `lines`: FailedLines when the emission or
// the read failed; else the cursor moves on to `lines` (never back) and
// takes the file's time and size, and the source changed when it emitted.
template <class Cursor, class Ref>
SourceOutcome FinishLineSource(const LineEmitter& emitted, const Status& read, Cursor& cur,
                               const Ref& ref, int64_t lines) {
  if (auto failed = FailedLines(emitted, read, cur.last_line)) return *failed;
  cur.last_line = std::max(cur.last_line, lines);
  cur.mod_time_ms = ref.ModTimeMS;
  cur.size_bytes = ref.SizeBytes;
  return {emitted.produced(), std::nullopt};
}

// Whether a source kept by a line cursor (members last_line, mod_time_ms,
// size_bytes, started) must be read, as listed (members ModTimeMS,
// SizeBytes): not when a line of it was read and its time and size are
// unchanged. One that shrank was rewritten or cut: it is read again from
// line 1 (its events keep their ids) and its start goes out again.
template <class Cursor, class Ref>
bool CursorBehind(Cursor& cur, const Ref& ref) {
  if (cur.last_line >= 1 && cur.mod_time_ms == ref.ModTimeMS && cur.size_bytes == ref.SizeBytes) {
    return false;
  }
  if (ref.SizeBytes < cur.size_bytes) {
    cur.last_line = 0;
    cur.started = false;
  }
  return true;
}

// The failures a pass keeps, in order, and the stop that ended it.
struct PassErrors {
  std::vector<Error> errs;
  std::optional<Error> ended_by;
};

// Keeps the error of a listing that failed part-way (none: nothing) as the
// pass's first failure, counted in `failed`.
inline void KeepListError(PassErrors& pass, int64_t& failed,
                          const std::optional<Error>& list_error) {
  if (!list_error) return;
  ++failed;
  pass.errs.push_back(*list_error);
}

// Collects each source (a record with an `ID`) in order; one that changed
// anything counts in `changed`, also when it failed with a stop. A stop
// (Stopped) ends the loop: it becomes `pass.ended_by` and is kept as
// `stop_error` gives it (called with the stop and the source's index) or
// unchanged without one. A failed write of the log (WriteFailed) ends the
// loop too, as `pass.ended_by`: it counts in `failed` and is kept as
// "SOURCE ID: ...", and the sources after it are left to the next pass. Any
// other failure counts in `failed`, is kept as "SOURCE ID: ..." and the loop
// goes on.
template <class Ref>
void CollectEach(const std::vector<Ref>& refs, std::string_view source, int64_t& changed,
                 int64_t& failed, PassErrors& pass,
                 const std::function<SourceOutcome(const Ref&)>& collect,
                 const std::function<Error(const Error&, size_t)>& stop_error = nullptr) {
  for (size_t i = 0; i < refs.size(); ++i) {
    SourceOutcome o = collect(refs[i]);
    if (o.error && Stopped(*o.error)) {
      if (o.changed) ++changed;
      pass.ended_by = *o.error;
      pass.errs.push_back(stop_error ? stop_error(*o.error, i) : *o.error);
      return;
    }
    if (o.error && WriteFailed(*o.error)) {
      if (o.changed) ++changed;
      ++failed;
      pass.ended_by = *o.error;
      pass.errs.push_back(errors::Wrap(*o.error, "{} {}", source, refs[i].ID));
      return;
    }
    if (o.error) {
      ++failed;
      pass.errs.push_back(errors::Wrap(*o.error, "{} {}", source, refs[i].ID));
      continue;
    }
    if (o.changed) ++changed;
  }
}

// Collects each source in order, as CollectEach but for the error that ends
// the pass: a stop or a failed write (EndsPass) ends the loop as
// `pass.ended_by` and is kept unchanged and not counted in `failed`; the
// source still counts in `changed` when it changed anything. Any other
// failure counts in `failed`, is kept as "SOURCE NAME: ..." (`name_of` the
// source) and the loop goes on.
template <class Ref>
void CollectEachUntilEnded(const std::vector<Ref>& refs, std::string_view source, int64_t& changed,
                           int64_t& failed, PassErrors& pass,
                           const std::function<SourceOutcome(const Ref&)>& collect,
                           const std::function<std::string(const Ref&)>& name_of) {
  for (const Ref& ref : refs) {
    SourceOutcome o = collect(ref);
    if (o.error && EndsPass(*o.error)) {
      if (o.changed) ++changed;
      pass.ended_by = *o.error;
      pass.errs.push_back(*o.error);
      return;
    }
    if (o.error) {
      ++failed;
      pass.errs.push_back(errors::Wrap(*o.error, "{} {}", source, name_of(ref)));
      continue;
    }
    if (o.changed) ++changed;
  }
}

// Wraps the collect function of a pass so that the cursors are saved (with
// `save`, whose failure is left to the final save to report) after every
// source whose cursor it changed, as `cursor_bytes` encodes the source's
// cursor before and after. A pass killed part-way then reads again only from
// the source it was in.
template <class Ref>
std::function<SourceOutcome(const Ref&)> SavingEach(
    std::function<SourceOutcome(const Ref&)> collect,
    std::function<std::string(const Ref&)> cursor_bytes, std::function<Status()> save) {
  return [collect = std::move(collect), cursor_bytes = std::move(cursor_bytes),
          save = std::move(save)](const Ref& ref) {
    const std::string before = cursor_bytes(ref);
    SourceOutcome o = collect(ref);
    if (cursor_bytes(ref) != before) (void)save();
    return o;
  };
}

// The clock the paced saves of a pass (SavingPaced) read: the steady clock
// unless a test replaces it.
std::chrono::steady_clock::time_point DefaultSaveClock();
extern std::function<std::chrono::steady_clock::time_point()> SaveClock;

// How long a pass collects before it saves moved cursors again (SavingPaced).
inline constexpr std::chrono::milliseconds kSaveInterval{500};

// As SavingEach, but a source whose cursor moved is followed by a save only
// when `interval` has passed (SaveClock) since the pass began or since its
// last save; the cursors moved since are kept by the next such save or by
// the final one (FinishPass). Each save flushes the cursor file to disk, so
// a pass over many small sources would otherwise spend most of its time
// waiting for the disk. A pass killed part-way reads again from the sources
// of its last interval; the pass journal keeps the events it wrote of them
// from being appended twice.
template <class Ref>
std::function<SourceOutcome(const Ref&)> SavingPaced(
    std::function<SourceOutcome(const Ref&)> collect,
    std::function<std::string(const Ref&)> cursor_bytes, std::function<Status()> save,
    std::chrono::steady_clock::duration interval = kSaveInterval) {
  return [collect = std::move(collect), cursor_bytes = std::move(cursor_bytes),
          save = std::move(save), interval, last = SaveClock()](const Ref& ref) mutable {
    const std::string before = cursor_bytes(ref);
    SourceOutcome o = collect(ref);
    if (cursor_bytes(ref) == before) return o;
    if (const auto now = SaveClock(); now - last >= interval) {
      (void)save();  // a failure is left to the final save to report
      last = now;
    }
    return o;
  };
}

// Ends a pass: the summary takes the sink's retention counts (a rotated-out
// error is kept after the failures), the failures become the pass's error
// (one alone, several joined), then `save` keeps the cursors; its failure is
// the error only when nothing else failed, as "save NAME collector state:
// ...". Last the journal, if any, ends with whether the save succeeded and
// whether a stop ended the loop.
template <class Summary>
void FinishPass(Collected<Summary>& out, PassErrors& pass, const Sink& sink, std::string_view name,
                const std::function<Status()>& save, PassJournal* journal = nullptr) {
  if (auto rot = out.summary.Finish(pass.ended_by, sink)) pass.errs.push_back(*rot);
  // The events the pass reports are those it wrote: one it sent that was
  // not written (found already in the log, as the events of a line a
  // stopped pass partly wrote are when it is read again, or held in a batch
  // whose write a stop refused) is taken off the count. Events of a spool
  // go through the same guard and count apart. A guard that recorded no
  // append at all leaves the count, unless the sink passed over events the
  // journal found in the log: a collector may send its events past this
  // sink (a replaced emit entry point), which the guard cannot see, but a
  // pass whose events all came through the sink and were all passed over
  // (a killed pass read again) wrote none.
  // A pass that a failed write ended did use this sink, also when that first
  // write is what failed.
  const bool write_failed = pass.ended_by && WriteFailed(*pass.ended_by);
  if constexpr (requires { out.summary.events_emitted; }) {
    if (const std::optional<int64_t> written = sink.Written();
        written && (*written > 0 || write_failed || sink.Skipped() > 0)) {
      int64_t sent = out.summary.events_emitted;
      if constexpr (requires { out.summary.spool_events; }) sent += out.summary.spool_events;
      const int64_t unwritten = std::clamp<int64_t>(sent - *written, 0, out.summary.events_emitted);
      out.summary.events_emitted -= unwritten;
    }
  }
  // A pass that a stop cut short leaves its backfill unfinished: the files
  // holding its output are marked, so that a later run of the backfill stops
  // rather than rotate them away. A pass that ran to its end has finished it.
  // A failed write changes neither: the marks stay as they were, and writing
  // them would meet the same full disk.
  if (sink.log.guard && !write_failed) {
    const std::filesystem::path log = sink.log.path.empty()
                                          ? runtimelog::writer::DefaultPath(sink.log.user_mode)
                                          : std::filesystem::path(sink.log.path);
    Status marked = pass.ended_by
                        ? runtimelog::writer::MarkBackfillOutput(log, name, *sink.log.guard)
                        : runtimelog::writer::ClearBackfillOutput(log, name);
    if (!marked) pass.errs.push_back(errors::Wrap(marked.error(), "keep the backfill's marks"));
  }
  if (!pass.errs.empty()) {
    out.error = pass.errs.size() == 1 ? pass.errs[0] : errors::Join(pass.errs);
  }
  auto saved = save();
  if (!saved && !out.error) {
    out.error = errors::Wrap(saved.error(), "save {} collector state", name);
  }
  if (journal != nullptr) journal->End(static_cast<bool>(saved), pass.ended_by.has_value());
}

// The whole pass over a store of session files with one cursor each, kept
// by path (`state.cursor(path)`, `state.Save(path)`; sources with members
// Path and ModTimeMS): the store's files active since `opts.Since`, the
// cursors `load_state()` gives (read only when there are files), the pass
// begun, each file collected by `collect_file(store, ref, cursor)` with the
// cursors saved after each file that moved its cursor (`cursor_bytes`
// encodes one), and the pass finished. `source` names a file in the errors
// ("Pi session"), `name` the collector ("Pi").
template <class Summary, class Options, class Store, class LoadState, class CollectFile,
          class CursorBytes>
void CollectFilesOnce(Collected<Summary>& out, Options& opts, const Result<Store>& store,
                      LoadState load_state, std::string_view source, std::string_view name,
                      CollectFile collect_file, CursorBytes cursor_bytes) {
  Summary& sum = out.summary;
  auto refs = RecentSources(out, store, opts.Since, [](const auto& r) { return r.ModTimeMS; });
  if (!refs) return;
  sum.sessions = static_cast<int64_t>(refs->size());
  if (refs->empty()) return;
  auto state = LoadCursors(out, load_state());
  if (!state) return;
  auto begun = BeginPass(out, opts);
  if (!begun) return;
  using Ref = typename std::remove_cvref_t<decltype(*refs)>::value_type;
  auto save = [&] { return state->Save(opts.StatePath); };
  PassErrors pass;
  // A pass killed part-way reads again only from the file it was in.
  CollectEachUntilEnded<Ref>(
      *refs, source, sum.sessions_changed, sum.errors, pass,
      SavingEach<Ref>(
          [&](const Ref& ref) { return collect_file(*store, ref, state->cursor(ref.Path)); },
          [&](const Ref& ref) { return cursor_bytes(state->cursor(ref.Path)); }, save),
      [](const Ref& ref) { return ref.Path; });
  FinishPass(out, pass, begun->sink, name, save, &begun->journal);
}

// The whole pass of a collector of session files over its options
// (`options`, a copy of which the pass changes): printing replays every file
// whole (ReplayWholeWhenPrinting), then CollectFilesOnce over `store` with the
// cursors `load_state(state_path)` reads, each file collected by
// `collect_file(store, ref, cursor, summary, options)`.
template <class Summary, class Options, class Store, class LoadState, class CollectFile,
          class CursorBytes>
Collected<Summary> CollectFiles(const Options& options, const Result<Store>& store,
                                LoadState load_state, std::string_view source,
                                std::string_view name, CollectFile collect_file,
                                CursorBytes cursor_bytes) {
  Collected<Summary> out;
  Options opts = options;
  ReplayWholeWhenPrinting(opts);
  CollectFilesOnce(
      out, opts, store, [&] { return load_state(opts.StatePath); }, source, name,
      [&](const Store& s, const auto& ref, auto& cur) {
        return collect_file(s, ref, cur, out.summary, opts);
      },
      cursor_bytes);
  return out;
}

// The rest of a pass over traces kept by key in the state's optional map
// `traces` (state members traces and Save(path)), once the traces to read,
// `refs`, are known: counted in the summary's `traces`, the cursors `loaded`
// gives (LoadCursorMap), the journal begun over `opts` with a retention guard
// (BeginGuardedJournal), the error of a partial listing first
// (KeepListError), each trace collected by `collect(state, ref)` with the
// cursors saved after each trace that moved its cursor (`cursor_bytes(state,
// ref)` encodes one), and the pass finished over a sink of the options.
// `source` names a trace in the errors ("Cline trace"), `name` the collector
// ("Cline").
template <class Summary, class Options, class Ref, class State, class Collect, class CursorBytes>
void CollectTracesOnce(Collected<Summary>& out, Options& opts, const std::vector<Ref>& refs,
                       Result<State> loaded, const std::optional<Error>& list_error,
                       std::string_view source, std::string_view name, Collect collect,
                       CursorBytes cursor_bytes) {
  Summary& sum = out.summary;
  sum.traces = static_cast<int64_t>(refs.size());
  auto state = LoadCursorMap<&State::traces>(out, std::move(loaded));
  if (!state) return;
  auto journal = BeginGuardedJournal(out, opts);
  if (!journal) return;
  auto save = [&] { return state->Save(opts.StatePath); };
  PassErrors pass;
  KeepListError(pass, sum.errors, list_error);
  CollectEach<Ref>(refs, source, sum.traces_changed, sum.errors, pass,
                   SavingEach<Ref>([&](const Ref& ref) { return collect(*state, ref); },
                                   [&](const Ref& ref) { return cursor_bytes(*state, ref); },
                                   save));
  FinishPass(out, pass, SinkFor(opts, opts.guard), name, save, &*journal);
}

}  // namespace wispen::sessionsync
