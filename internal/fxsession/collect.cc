// The fx collection pass.
#include "internal/fxsession/collect.h"

#include <algorithm>
#include <optional>

#include "internal/fxsession/collect_json.h"
#include "internal/fxsession/events.h"
#include "internal/fxsession/store_json.h"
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

bool startedBy(const std::vector<Event>& frames, uint64_t seq) {
  for (const Event& f : frames) {
    if (f.Kind == "session_started") return f.Seq <= seq;
  }
  return false;
}

// After every mapped event of the read was handled: past the last frame
// read, and past the frames the reader skipped.
void advanceCursor(Cursor& cur, const SessionRef& ref, const std::vector<Event>& frames,
                   const ReadStats& stats) {
  cur.generation = frames.back().LogGeneration;
  cur.last_seq = std::max(frames.back().Seq, stats.MaxSeq);
  cur.updated_at_ms = updatedAt(ref);
  if (startedBy(frames, cur.last_seq)) cur.started = true;
}

// After the emit of event `k` failed: past the last frame all of whose
// events were written; unchanged when the failure fell in the first one.
void advanceCursorPartial(Cursor& cur, const SessionRef& ref, const std::vector<Event>& frames,
                          const std::vector<MappedEvent>& events, size_t k) {
  std::optional<uint64_t> done;
  for (size_t i = 0; i + 1 <= k && i + 1 < events.size(); ++i) {
    if (events[i + 1].SourceSeq != events[i].SourceSeq) done = events[i].SourceSeq;
  }
  if (!done) return;
  cur.generation = frames.empty() ? "" : frames.back().LogGeneration;
  cur.last_seq = *done;
  cur.updated_at_ms = updatedAt(ref);
  if (startedBy(frames, *done)) cur.started = true;
}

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
  ReadResult read = Read(ref);
  sum.malformed_lines += read.Stats.Malformed;
  if (read.Stats.Partial) ++sum.partial_sessions;
  if (!read.Failure) return {false, read.Failure.error()};
  if (read.Frames.empty()) return {};
  uint64_t start = cur.last_seq;
  if (!cur.generation.empty() && cur.generation != read.Frames.back().LogGeneration) start = 0;
  std::vector<MappedEvent> events = MapSession(ref, read.Frames, start, cur.started);
  if (events.empty()) {
    advanceCursor(cur, ref, read.Frames, read.Stats);
    return {};
  }
  for (size_t k = 0; k < events.size(); ++k) {
    if (auto st = EmitEvent(events[k].Event, opts); !st) {
      advanceCursorPartial(cur, ref, read.Frames, events, k);
      return {true, st.error()};
    }
    ++sum.events_emitted;
    if (events[k].Event.event.action == "session.started") cur.started = true;
  }
  advanceCursor(cur, ref, read.Frames, read.Stats);
  return {true, std::nullopt};
}

}  // namespace

Status DefaultEmitEvent(const mo::Event& event, const CollectOptions& opts) {
  return sessionsync::SinkFor(opts, opts.guard).Emit(event);
}

sessionsync::Collected<Summary> CollectOnce(const CollectOptions& options) {
  sessionsync::Collected<Summary> out;
  Summary& sum = out.summary;
  CollectOptions opts = options;
  if (opts.Print) {
    opts.StatePath.clear();
    opts.Write = false;
  }
  auto refs = sessionsync::RecentSources(out, NewStore(opts.SessionsDir), opts.Since,
                                         [](const SessionRef& r) { return r.ModTimeUnixMS; });
  if (!refs) return out;
  sum.sessions = static_cast<int64_t>(refs->size());
  if (refs->empty()) return out;
  auto state = sessionsync::LoadCursors(out, LoadState(opts.StatePath));
  if (!state) return out;
  auto journal = sessionsync::BeginJournal(opts);
  if (!journal) {
    out.error = journal.error();
    return out;
  }
  opts.written = journal->written();
  sessionsync::Sink sink = sessionsync::PassSink(opts);
  opts.guard = sink.log.guard;

  // One save at the end of the pass, whichever way it ends.
  auto save = [&] { return SaveState(opts.StatePath, *state); };
  sessionsync::PassErrors pass;
  sessionsync::CollectEach<SessionRef>(
      *refs, "fx session", sum.sessions_changed, sum.errors, pass,
      [&](const SessionRef& ref) { return collectSession(ref, *state, sum, opts); });
  sessionsync::FinishPass(out, pass, sink, "fx", save, &*journal);
  return out;
}

}  // namespace wispen::fxsession
