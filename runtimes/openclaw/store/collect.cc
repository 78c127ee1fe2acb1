#include "runtimes/openclaw/store/collect.h"

#include <algorithm>
#include <memory>

#include "runtimes/openclaw/store/collect_json.h"
#include "internal/sessionsync/pass.h"
#include "internal/sessionsync/state_file.h"
#include "internal/sessionwindow/sessionwindow.h"
#include "lib/sys/sys.h"

namespace wispen::openclawsession {

namespace {

// Version 1 with a traces map; any other version, or no map, gives a fresh
// state (a newer version is refused by the descriptor).
constexpr sessionsync::StateFile<State> MakeStateFile() {
  auto f = sessionsync::VersionOneStateFile<State, &State::traces>("OpenClaw", /*blank_path=*/true);
  return f;
}
constinit const sessionsync::StateFile<State> kStateFile = MakeStateFile();

sessionsync::Sink SinkFor(const CollectOptions& o) { return sessionsync::SinkFor(o, o.guard); }

// Reads the trace's records past the cursor, maps and emits them one record
// at a time (a large session file is never held whole, nor its events), and
// moves the cursor over what was written. A failed emission leaves the
// cursor at the last record before the failing event's record whose events
// all went out.
sessionsync::SourceOutcome EmitTrace(const Store& store, Cursor& cur, const TraceRef& ref,
                                     const CollectOptions& opts, Summary& sum,
                                     int64_t& last_record) {
  const int64_t start = cur.last_order;
  Mapper mapper(ref, start);
  bool emitted = false;
  int64_t last_emitted = start;
  std::optional<Error> failed;
  auto st = store.ReadEach(ref, [&](Record&& r) {
    last_record = r.Order;
    mapper.Consume(r);
    std::vector<MappedEvent> events = mapper.Take();
    // The order of the nearest earlier event of another record.
    const int64_t before = last_emitted;
    for (MappedEvent& ev : events) {
      if (auto s = emitEvent(ev.Event, opts); !s) {
        cur.last_order = std::max(start, before);
        failed = s.error();
        return false;
      }
      cur.last_order = ev.SourceOrder;
      last_emitted = ev.SourceOrder;
      emitted = true;
      ++sum.events_emitted;
    }
    return true;
  });
  if (failed) return {true, failed};
  if (!st) return {emitted, st.error()};
  return {emitted, std::nullopt};
}

sessionsync::SourceOutcome CollectTrace(const Store& store, State& state, const TraceRef& ref,
                                        const CollectOptions& opts, Summary& sum) {
  Cursor& cur = (*state.traces)[TraceKey(ref)];
  if (ref.UpdatedAtUnixMS > 0 && ref.UpdatedAtUnixMS < cur.updated_at_ms) return {};
  int64_t last_record = 0;
  sessionsync::SourceOutcome got = EmitTrace(store, cur, ref, opts, sum, last_record);
  if (got.error) return got;
  // A file rewritten shorter than the cursor's last order is read from its
  // start again: its events keep their ids, so nothing is duplicated that
  // was written before.
  if (last_record > 0 && last_record < cur.last_order) {
    cur.last_order = 0;
    got = EmitTrace(store, cur, ref, opts, sum, last_record);
    if (got.error) return got;
  }
  if (!got.changed) cur.last_order = std::max(cur.last_order, last_record);
  cur.updated_at_ms = ref.UpdatedAtUnixMS;
  return got;
}

}  // namespace

std::string TraceKey(const TraceRef& ref) {
  return ref.Profile + ":" + ref.ID + ":" + ref.SourcePath;
}

std::string DefaultStatePath() { return sessionsync::UserStatePath("openclaw-sessions.json"); }
std::string SystemStatePath() { return sessionsync::SystemStatePath("openclaw-sessions.json"); }

Result<State> LoadState(const std::string& path) { return kStateFile.Load(path); }
Status State::Save(const std::string& path) { return kStateFile.Save(path, *this); }

Status defaultEmitEvent(const morvellanobserve::Event& event, const CollectOptions& options) {
  return SinkFor(options).Emit(event);
}

sessionsync::Collected<Summary> CollectOnce(const CollectOptions& options) {
  sessionsync::Collected<Summary> out;
  Summary& sum = out.summary;
  CollectOptions opts = options;
  if (sys::TrimSpace(opts.StatePath).empty()) opts.StatePath.clear();

  auto store = NewStore(opts.OpenClawDir);
  auto recent = sessionsync::RecentSources(out, store, opts.Since,
                                           [](const TraceRef& r) { return r.UpdatedAtUnixMS; });
  if (!recent) return out;
  sessionsync::CollectTracesOnce(
      out, opts, *recent, LoadState(opts.StatePath), std::nullopt, "OpenClaw trace", "OpenClaw",
      [&](State& state, const TraceRef& ref) { return CollectTrace(*store, state, ref, opts, sum); },
      [](State& state, const TraceRef& ref) {
        return json::Marshal((*state.traces)[TraceKey(ref)]);
      });
  return out;
}

}  // namespace wispen::openclawsession
