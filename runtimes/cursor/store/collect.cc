#include "runtimes/cursor/store/collect.h"

#include "runtimes/cursor/store/collect_json.h"
#include "internal/runtimelog/writer/writer.h"
#include "internal/sessionsync/pass.h"
#include "lib/sys/sys.h"

namespace wispen::cursorsession {
namespace {

// Version 1 with a traces map. A file of any other version, or without the
// map, is replaced by a fresh state rather than refused: the cursors only
// save work, and a fresh state reads every trace again.
constexpr sessionsync::StateFile<State> kStateFile{
    .name = "Cursor",
    .new_state =
        [] {
          State s;
          s.version = 1;
          s.traces.emplace();
          return s;
        },
    .valid = [](const State& s) { return s.version == 1 && s.traces.has_value(); },
    .stamp =
        [](State& s) {
          s.version = 1;
          if (!s.traces) s.traces.emplace();
        },
    .blank_path = true,
};

sessionsync::Sink SinkFor(const CollectOptions& o) { return sessionsync::SinkFor(o, o.guard); }

using Outcome = sessionsync::SourceOutcome;

Outcome CollectTrace(const Store& store, State& state, const TraceRef& ref,
                     const CollectOptions& opts, Summary& sum) {
  Cursor& cur = state.cursor(stateKey(ref));
  if (ref.UpdatedAtUnixMS > 0 && ref.UpdatedAtUnixMS < cur.updated_at_ms) return {};
  auto read = store.Read(ref);
  if (!read) return {false, read.error()};
  const std::vector<Record>& records = *read;
  std::vector<MappedEvent> events = MapTrace(ref, records, cur.last_order, cur.compaction_id);
  if (events.empty()) {
    cur.updated_at_ms = ref.UpdatedAtUnixMS;
    for (const Record& r : records) cur.last_order = std::max(cur.last_order, r.Order);
    return {};
  }
  const int64_t start = cur.last_order;
  for (size_t i = 0; i < events.size(); ++i) {
    const MappedEvent& ev = events[i];
    if (auto s = emitEvent(ev.Event, opts); !s) {
      cur.last_order = detail::partialLastOrder(events, i, start);
      return {true, s.error()};
    }
    cur.last_order = std::max(cur.last_order, ev.SourceOrder);
    if (!ev.CompactionID.empty()) cur.compaction_id = ev.CompactionID;
    ++sum.events_emitted;
  }
  cur.updated_at_ms = ref.UpdatedAtUnixMS;
  return {true, std::nullopt};
}

}  // namespace

namespace detail {

int64_t partialLastOrder(const std::vector<MappedEvent>& events, size_t failed, int64_t start) {
  const int64_t failing = events[failed].SourceOrder;
  for (size_t i = failed; i-- > 0;) {
    if (events[i].SourceOrder != failing) return std::max(start, events[i].SourceOrder);
  }
  return start;
}

}  // namespace detail

Cursor& State::cursor(const std::string& key) {
  if (!traces) traces.emplace();
  return (*traces)[key];
}

std::string stateKey(const TraceRef& ref) { return ref.Kind + ":" + ref.ID; }

std::string DefaultStatePath() { return sessionsync::UserStatePath("cursor-sessions.json"); }

std::string SystemStatePath() {
  return (runtimelog::writer::DefaultPath(false).parent_path() / "cursor-sessions-state.json")
      .string();
}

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

  auto store = NewStore(opts.GlobalDBPath, opts.ProjectsDir);
  if (!store) {
    out.error = store.error();
    return out;
  }
  // The pass needs no previews, so each transcript is read once, by Read.
  store->Previews = false;
  auto [listed, list_error] = store->ListCollected();
  auto recent = sessionsync::RecentListed(out, listed, list_error, opts.Since,
                                          [](const TraceRef& r) { return r.UpdatedAtUnixMS; });
  if (!recent) return out;
  sessionsync::CollectTracesOnce(
      out, opts, *recent, LoadState(opts.StatePath), list_error, "Cursor trace", "Cursor",
      [&](State& state, const TraceRef& ref) { return CollectTrace(*store, state, ref, opts, sum); },
      [](State& state, const TraceRef& ref) {
        return json::Marshal(state.cursor(stateKey(ref)));
      });
  return out;
}

}  // namespace wispen::cursorsession
