// The fx collection pass.
#include "runtimes/fx/store/collect.h"

#include <algorithm>
#include <optional>

#include "runtimes/fx/store/collect_json.h"
#include "runtimes/fx/store/events.h"
#include "runtimes/fx/store/store_json.h"
#include "internal/sessionsync/pass.h"
#include "internal/sessionwindow/sessionwindow.h"
#include "lib/json/mapping.h"

namespace wispen::fxsession {
namespace {

namespace mo = morvellanobserve;
using Outcome = sessionsync::SourceOutcome;

int64_t updatedAt(const SessionRef& ref) {
  return ref.Manifest ? ref.Manifest->UpdatedAtMS : ref.ModTimeUnixMS;
}

// What a first pass over a session's log learns before anything is
// mapped: where mapping starts depends on the last frame's generation.
struct logShape {
  bool any = false;
  std::string generation;             // of the last frame
  uint64_t last_seq = 0;              // of the last frame
  std::optional<uint64_t> started_at;  // seq of the first session start
};

bool startedBy(const logShape& shape, uint64_t seq) {
  return shape.started_at && *shape.started_at <= seq;
}

// After every mapped event of the read was handled: past the last frame
// read, and past the frames the reader skipped.
void advanceCursor(Cursor& cur, const SessionRef& ref, const logShape& shape,
                   const ReadStats& stats) {
  cur.generation = shape.generation;
  cur.last_seq = std::max(shape.last_seq, stats.MaxSeq);
  cur.updated_at_ms = updatedAt(ref);
  if (startedBy(shape, cur.last_seq)) cur.started = true;
}

// After an emit failed: past the last frame all of whose events were
// written (`done`); unchanged when the failure fell in the first one.
void advanceCursorPartial(Cursor& cur, const SessionRef& ref, const logShape& shape,
                          std::optional<uint64_t> done) {
  if (!done) return;
  cur.generation = shape.generation;
  cur.last_seq = *done;
  cur.updated_at_ms = updatedAt(ref);
  if (startedBy(shape, *done)) cur.started = true;
}

// Reads the session twice, one frame at a time: a first pass finds the
// last frame's generation (which decides where mapping starts) and a second
// maps and emits frame by frame, so that memory follows the largest frame,
// not the session.
Outcome collectSession(const SessionRef& ref, State& state, Summary& sum,
                       const CollectOptions& opts) {
  if (!state.sessions) state.sessions.emplace();
  Cursor& cur = (*state.sessions)[ref.ID];
  // A fresh cursor has no generation; a manifest without one and with
  // last_event_seq 0 would otherwise compare equal and never be read.
  if (ref.Manifest && !cur.generation.empty() &&
      ref.Manifest->LogGeneration == cur.generation && cur.last_seq >= ref.Manifest->LastEventSeq) {
    return {};
  }
  auto log = LogReader::Open(ref);
  if (!log) return {false, log.error()};
  logShape shape;
  ReadStats stats;
  Status scanned = log->Each(
      [&](Event& f) {
        shape.any = true;
        shape.generation = f.LogGeneration;
        shape.last_seq = f.Seq;
        if (!shape.started_at && f.Kind == "session_started") shape.started_at = f.Seq;
        return Status{};
      },
      stats);
  sum.malformed_lines += stats.Malformed;
  if (stats.Partial) ++sum.partial_sessions;
  if (!scanned) return {false, scanned.error()};
  if (!shape.any) return {};
  uint64_t start = cur.last_seq;
  if (!cur.generation.empty() && cur.generation != shape.generation) start = 0;

  FrameMapper mapper(ref, start, cur.started);
  bool any_event = false;
  // The seq of the frame of the last event written, and that of the last
  // frame all of whose events were written before it.
  std::optional<uint64_t> last_written, done;
  Status failed;
  ReadStats again;
  Status mapped = log->Each(
      [&](Event& f) -> Status {
        for (MappedEvent& m : mapper.Map(f)) {
          any_event = true;
          if (last_written && *last_written != m.SourceSeq) done = last_written;
          if (auto st = EmitEvent(m.Event, opts); !st) {
            failed = st;
            return st;
          }
          last_written = m.SourceSeq;
          ++sum.events_emitted;
          if (m.Event.event.action == "session.started") cur.started = true;
        }
        return Status{};
      },
      again);
  if (!mapped) {
    // An emit failure, or a read failure on the second pass: the cursor
    // moves past what was wholly written.
    if (!failed && last_written) done = last_written;
    advanceCursorPartial(cur, ref, shape, done);
    return {any_event, mapped.error()};
  }
  advanceCursor(cur, ref, shape, stats);
  return {any_event, std::nullopt};
}

}  // namespace

Status DefaultEmitEvent(const mo::Event& event, const CollectOptions& opts) {
  return sessionsync::SinkFor(opts, opts.guard).Emit(event);
}

sessionsync::Collected<Summary> CollectOnce(const CollectOptions& options) {
  sessionsync::Collected<Summary> out;
  Summary& sum = out.summary;
  CollectOptions opts = options;
  sessionsync::ReplayWholeWhenPrinting(opts);
  auto refs = sessionsync::RecentSources(out, NewStore(opts.SessionsDir), opts.Since,
                                         [](const SessionRef& r) { return r.ModTimeUnixMS; });
  if (!refs) return out;
  sum.sessions = static_cast<int64_t>(refs->size());
  if (refs->empty()) return out;
  auto state = sessionsync::LoadCursors(out, LoadState(opts.StatePath));
  if (!state) return out;
  auto begun = sessionsync::BeginPass(out, opts);
  if (!begun) return out;
  sessionsync::Sink& sink = begun->sink;

  // One save at the end of the pass, whichever way it ends.
  auto save = [&] { return SaveState(opts.StatePath, *state); };
  sessionsync::PassErrors pass;
  sessionsync::CollectEach<SessionRef>(
      *refs, "fx session", sum.sessions_changed, sum.errors, pass,
      [&](const SessionRef& ref) { return collectSession(ref, *state, sum, opts); });
  sessionsync::FinishPass(out, pass, sink, "fx", save, &begun->journal);
  return out;
}

}  // namespace wispen::fxsession
