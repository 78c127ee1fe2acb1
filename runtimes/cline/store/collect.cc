#include "runtimes/cline/store/collect.h"

#include <set>

#include "internal/sessionsync/pass.h"
#include "lib/crypto/crypto.h"

namespace wispen::clinesession {
namespace {

constexpr auto kStateFile = sessionsync::VersionOneStateFile<State, &State::traces>("Cline", true);

sessionsync::Sink SinkFor(const CollectOptions& o) { return sessionsync::SinkFor(o, o.guard); }

// Changed: the trace emitted events.
using Outcome = sessionsync::SourceOutcome;

// The records whose content hash differs from the stored one, and the hashes
// of every current record by order.
std::vector<Record> FilterChangedKanbanRecords(const std::vector<Record>& records,
                                               const std::map<std::string, std::string>& stored,
                                               std::map<std::string, std::string>* current) {
  std::vector<Record> kept;
  for (const Record& r : records) {
    std::string key = std::to_string(r.Order);
    std::string hash = detail::kanbanContentHash(r);
    auto it = stored.find(key);
    if (it == stored.end() || it->second != hash) kept.push_back(r);
    (*current)[key] = std::move(hash);
  }
  return kept;
}

Outcome CollectTrace(const Store& store, State& state, const TraceRef& ref,
                     const CollectOptions& opts, Summary& sum) {
  Cursor& cur = (*state.traces)[ref.Key()];
  const bool kanban = ref.Kind == "kanban";
  // A history cut back (a task restored to an earlier point) is read from the
  // start again: the records that follow the cut reuse orders the cursor has
  // already passed and would otherwise never be read.
  // The size is forgotten until the trace is finished again, so a pass that
  // fails half-way goes on from where it stopped instead of starting over.
  if (!kanban && cur.size_bytes > 0 && ref.SizeBytes < cur.size_bytes) {
    cur.last_order = 0;
    cur.updated_at_ms = 0;
    cur.size_bytes = 0;
  }
  if (ref.UpdatedAtUnixMS > 0 && ref.UpdatedAtUnixMS <= cur.updated_at_ms) return {};
  auto read = store.Read(ref);
  if (!read) return {false, read.error()};
  std::vector<Record> records = std::move(*read);
  int64_t last_order = cur.last_order;
  std::map<std::string, std::string> hashes;
  if (kanban) {
    records = FilterChangedKanbanRecords(records, cur.kanban_hashes, &hashes);
    for (auto it = cur.kanban_hashes.begin(); it != cur.kanban_hashes.end();) {
      it = hashes.count(it->first) == 0 ? cur.kanban_hashes.erase(it) : std::next(it);
    }
    last_order = 0;
  } else {
    const int64_t last = records.empty() ? 0 : records.back().Order;
    if (last < cur.last_order) {
      cur.last_order = 0;
      last_order = 0;
    }
  }
  auto finish = [&] {
    cur.updated_at_ms = ref.UpdatedAtUnixMS;
    cur.size_bytes = kanban ? 0 : ref.SizeBytes;
  };
  std::vector<MappedEvent> events = MapTrace(records, last_order, cur.started, ref);
  if (events.empty()) {
    if (!records.empty() && records.back().Order > cur.last_order) {
      cur.last_order = records.back().Order;
    }
    finish();
    return {};
  }
  for (size_t i = 0; i < events.size(); ++i) {
    const MappedEvent& ev = events[i];
    if (auto s = emitEvent(ev.Event, opts); !s) return {true, s.error()};
    if (i + 1 == events.size() || events[i + 1].SourceOrder != ev.SourceOrder) {
      cur.last_order = ev.SourceOrder;
      if (kanban) {
        std::string key = std::to_string(ev.SourceOrder);
        if (auto h = hashes.find(key); h != hashes.end()) cur.kanban_hashes[key] = h->second;
      }
    }
    if (ev.Event.event.action == "session.started") cur.started = true;
    ++sum.events_emitted;
  }
  finish();
  return {true, std::nullopt};
}

}  // namespace

namespace detail {

std::string kanbanContentHash(const Record& record) {
  std::string bytes = record.Type;
  bytes.push_back('\0');
  bytes += record.Content;
  return crypto::Hex(crypto::Sha1(bytes));
}

}  // namespace detail

std::string DefaultStatePath() { return sessionsync::UserStatePath("cline-sessions.json"); }

std::string SystemStatePath() { return sessionsync::SystemStatePath("cline-sessions.json"); }

Result<State> LoadState(const std::string& path) { return kStateFile.Load(path); }

Status State::Save(const std::string& path) { return kStateFile.Save(path, *this); }

Status defaultEmitEvent(const morvellanobserve::Event& event, const CollectOptions& options) {
  return SinkFor(options).Emit(event);
}

sessionsync::Collected<Summary> CollectOnce(const CollectOptions& options) {
  sessionsync::Collected<Summary> out;
  Summary& sum = out.summary;
  auto store = NewStore(options.ClineDir);
  auto recent = sessionsync::RecentSources(out, store, options.Since,
                                           [](const TraceRef& r) { return r.UpdatedAtUnixMS; });
  if (!recent) return out;
  CollectOptions opts = options;
  sessionsync::CollectTracesOnce(
      out, opts, *recent, LoadState(opts.StatePath), std::nullopt, "Cline trace", "Cline",
      [&](State& state, const TraceRef& ref) { return CollectTrace(*store, state, ref, opts, sum); },
      [](State& state, const TraceRef& ref) { return json::Marshal((*state.traces)[ref.Key()]); });
  return out;
}

}  // namespace wispen::clinesession
