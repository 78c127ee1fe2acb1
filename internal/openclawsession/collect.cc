#include "internal/openclawsession/collect.h"

#include <algorithm>
#include <memory>

#include "internal/endpoint/writer/retention.h"
#include "internal/openclawsession/collect_json.h"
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

// The order a failed emission leaves: the last record before the failing
// event's record whose events all went out.
int64_t PartialLastOrder(const std::vector<MappedEvent>& events, size_t failed, int64_t start) {
  const int64_t failing = events[failed].SourceOrder;
  for (size_t i = failed; i-- > 0;) {
    if (events[i].SourceOrder != failing) return std::max(start, events[i].SourceOrder);
  }
  return start;
}

sessionsync::SourceOutcome CollectTrace(const Store& store, State& state, const TraceRef& ref,
                                        const CollectOptions& opts, Summary& sum) {
  Cursor& cur = (*state.traces)[TraceKey(ref)];
  if (ref.UpdatedAtUnixMS > 0 && ref.UpdatedAtUnixMS < cur.updated_at_ms) return {};
  auto read = store.Read(ref);
  if (!read) return {false, read.error()};
  const std::vector<Record>& records = *read;
  // A file rewritten shorter than the cursor's last order is read from its
  // start again: its events keep their ids, so nothing is duplicated that
  // was written before.
  if (!records.empty() && records.back().Order < cur.last_order) cur.last_order = 0;
  Mapper mapper(ref, cur.last_order);
  for (const Record& r : records) mapper.Consume(r);
  std::vector<MappedEvent>& events = mapper.Events();
  if (events.empty()) {
    if (!records.empty()) cur.last_order = std::max(cur.last_order, records.back().Order);
    cur.updated_at_ms = ref.UpdatedAtUnixMS;
    return {};
  }
  const int64_t start = cur.last_order;
  for (size_t i = 0; i < events.size(); ++i) {
    if (auto s = emitEvent(events[i].Event, opts); !s) {
      cur.last_order = PartialLastOrder(events, i, start);
      return {true, s.error()};
    }
    cur.last_order = events[i].SourceOrder;
    ++sum.events_emitted;
  }
  cur.updated_at_ms = ref.UpdatedAtUnixMS;
  return {true, std::nullopt};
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
  if (!store) {
    out.error = store.error();
    return out;
  }
  auto listed = store->List();
  if (!listed) {
    out.error = listed.error();
    return out;
  }
  const std::vector<TraceRef> refs = sessionwindow::Recent(
      *listed, opts.Since, [](const TraceRef& r) { return r.UpdatedAtUnixMS; });
  sum.traces = static_cast<int64_t>(refs.size());

  auto state = sessionsync::LoadCursors(out, LoadState(opts.StatePath));
  if (!state) return out;
  if (!state->traces) state->traces.emplace();

  auto journal = sessionsync::BeginJournal(opts);
  if (!journal) {
    out.error = journal.error();
    return out;
  }
  opts.written = journal->written();
  if (opts.Write && !opts.Print) opts.guard = std::make_shared<endpoint::writer::RetentionGuard>();

  auto save = [&] { return state->Save(opts.StatePath); };
  sessionsync::PassErrors errs;
  sessionsync::CollectEach<TraceRef>(
      refs, "OpenClaw trace", sum.traces_changed, sum.errors, errs,
      sessionsync::SavingEach<TraceRef>(
          [&](const TraceRef& ref) { return CollectTrace(*store, *state, ref, opts, sum); },
          [&](const TraceRef& ref) { return json::Marshal((*state->traces)[TraceKey(ref)]); },
          save));
  sessionsync::FinishPass(out, errs, SinkFor(opts), "OpenClaw", save, &*journal);
  return out;
}

}  // namespace wispen::openclawsession
