#include "runtimes/copilot/store/collect.h"

#include <filesystem>
#include <optional>

#include "runtimes/copilot/store/store_json.h"
#include "internal/sessionsync/pass.h"
#include "internal/sessionwindow/sessionwindow.h"
#include "lib/sys/sys.h"

namespace wispen::copilotsession {
namespace {

namespace mo = morvellanobserve;
using Outcome = sessionsync::SourceOutcome;

Cursor& CursorFor(State& state, const std::string& path) {
  if (!state.files) state.files.emplace();
  return (*state.files)[path];
}

// Replays one log from line 1 and emits the events past its cursor as soon
// as each record is mapped, then moves the cursor. After a failed emission
// the rest of the log is still read, so that the counts of malformed and
// partial lines cover the whole file, but nothing more is emitted.
Outcome CollectSession(const Store& store, const SessionRef& ref, Cursor& cur, Summary& sum,
                       const CollectOptions& opts) {
  if (ref.SizeBytes < cur.size_bytes) {
    // The log was replaced by a smaller one: map it again from line 1.
    cur.last_line = 0;
    cur.started = false;
  }
  if (ref.SizeBytes == cur.size_bytes && ref.ModTimeUnixMS == cur.mtime_unix_ms &&
      !cur.partial_tail) {
    return {};
  }
  Mapper mapper(ref, cur.last_line, cur.started);
  ReadStats stats;
  std::vector<MappedEvent> batch;
  sessionsync::LineEmitter emitted;
  const auto emit = [&](const mo::Event& event) { return EmitEvent(event, opts); };
  int64_t last_record = 0;
  bool saw_start = false;
  Status read = store.Scan(
      ref,
      [&](Record&& rec) {
        if (emitted.failed()) return true;
        last_record = rec.Line;
        if (rec.Type == "session.start") saw_start = true;
        batch.clear();
        mapper.Consume(rec, &batch);
        emitted.EmitCounting(batch, emit, sum.events_emitted, cur.started);
        return true;
      },
      &stats);
  sum.malformed_lines += stats.Malformed;
  if (stats.Partial) ++sum.partial_sessions;
  // Every event of the lines below the failing one is in the log; the
  // failing record is mapped again, with the same ids, by the next pass.
  // A read that failed part-way keeps what it emitted the same way.
  if (auto failed = sessionsync::FailedLines(emitted, read, cur.last_line)) return *failed;
  if (last_record > 0) cur.last_line = last_record;
  cur.size_bytes = ref.SizeBytes;
  cur.mtime_unix_ms = ref.ModTimeUnixMS;
  cur.partial_tail = stats.Partial;
  if (saw_start) cur.started = true;
  return {emitted.produced(), std::nullopt};
}

}  // namespace

Status DefaultEmitEvent(const mo::Event& event, const CollectOptions& opts) {
  return sessionsync::SinkFor(opts, opts.guard).Emit(event);
}

std::vector<SessionRef> FilterRefs(const std::vector<SessionRef>& refs,
                                   const CollectOptions& options) {
  // A session's folder is its working folder, else its repository's root.
  return sessionsync::SessionInWorkspace(
      refs, options.SessionID, options.Workspace,
      [](const SessionRef& ref) -> std::optional<std::string> {
        if (!ref.Meta) return std::nullopt;
        return !sys::TrimSpace(ref.Meta->CWD).empty() ? ref.Meta->CWD : ref.Meta->GitRoot;
      });
}

// Printing replays every session whole: no cursors, no appends. The sink of
// the pass gives its guard and the ids to pass over to the options every
// emission uses, and the pass's end reads the guard back.
sessionsync::Collected<Summary> CollectOnce(const CollectOptions& options) {
  return sessionsync::ListedPassOnce<Summary>(
      options, [](const CollectOptions& o) { return NewStore(o.CopilotDir); },
      [](const SessionRef& r) { return r.ModTimeUnixMS; }, FilterRefs, LoadState,
      [](const Store& store, auto& opened, const CollectOptions& opts, auto& out) {
        Summary& sum = out.summary;
        State& state = *opened.state;
        auto save = [&] { return SaveState(opts.StatePath, state); };
        sessionsync::PassErrors pass;
        sessionsync::CollectEach<SessionRef>(
            opened.refs, "GitHub Copilot CLI session", sum.sessions_changed, sum.errors, pass,
            sessionsync::SavingEach<SessionRef>(
                [&](const SessionRef& ref) {
                  return CollectSession(store, ref, CursorFor(state, ref.Path), sum, opts);
                },
                [&](const SessionRef& ref) { return json::Marshal(CursorFor(state, ref.Path)); },
                save));
        sessionsync::FinishPass(out, pass, opened.begun->sink, "GitHub Copilot CLI", save,
                                &opened.begun->journal);
      });
}

}  // namespace wispen::copilotsession
