// Folding the runtime log into traces, with share staleness, and the three
// trace reads over the fold: list, search and show, plus the bundle of a
// shown trace.
#include "internal/endpoint/dashboard/traces.h"

#include <algorithm>
#include <memory>
#include <set>
#include <unordered_map>

#include "internal/atomicfile/atomicfile.h"
#include "internal/endpoint/dashboard/logread/saved_mark.h"
#include "internal/endpoint/dashboard/logread/saved_mark_json.h"
#include "lib/crypto/crypto.h"
#include "lib/crypto/jwt.h"
#include "lib/json/mapping.h"
#include "lib/sys/sys.h"
#include "pkg/morvellanobserve/fold/channel_fold.h"
#include "pkg/morvellanobserve/share/share.h"
#include "pkg/morvellanobserve/trace/trace_scope.h"

namespace wispen::endpoint::dashboard {

namespace lr = logread;

// ---- Staleness ----

std::string laterTimestamp(std::string_view current, std::string_view candidate) {
  if (candidate.empty()) return std::string(current);
  if (current.empty()) return std::string(candidate);
  auto c = mo::ParseTimestamp(current);
  if (!c) return std::string(candidate);
  auto n = mo::ParseTimestamp(candidate);
  if (!n) return std::string(current);
  return detail::CompareTime(*n, *c) > 0 ? std::string(candidate) : std::string(current);
}

void traceStaleness::observe(const Event& e) {
  if (e.event.action == "session.shared") {
    std::string through = firstNonEmpty({detail::RawString(e, "shared_through"), e.timestamp});
    last_share_record = laterTimestamp(last_share_record, through);
  }
  if (share.Counts(e)) last_activity = laterTimestamp(last_activity, sys::TrimSpace(e.timestamp));
}

void traceStaleness::apply(mo::TraceSummaryV1& s) const {
  if (s.sharing.url.empty()) return;
  if (!last_share_record.empty() && !last_activity.empty() &&
      laterTimestamp(last_share_record, last_activity) != last_share_record) {
    s.sharing.state = "stale";
  }
  if (s.session) s.sharing.refresh_command = mo::ShareRefreshCommand(s.harness.name, s.session->id);
}

// ---- Fold ----

traceFold::traceFold(std::string_view trace_id, const Event& first)
    : builder(mo::NewTraceBuilder(trace_id, first)) {}

traceFold newTraceFold(std::string_view trace_id, const Event& first) {
  return traceFold(trace_id, first);
}

void traceFold::add(const Event& event, mo::TraceEventV1 te) {
  stale.observe(event);
  builder.Add(event, std::move(te));
}

void traceFold::fold(const Event& event, const mo::TraceEventV1& te) {
  builder.Fold(event, te);
  stale.observe(event);
}

void traceFold::observe(const Event& event) { builder.Observe(event); }

mo::TraceSummaryV1 traceFold::summary() const {
  mo::TraceSummaryV1 s = builder.Summary();
  stale.apply(s);
  return s;
}

std::map<std::string, traceAggregate> traceAggregatesFromRecords(std::vector<EventRecord> records) {
  for (auto& r : records)
    if (!r.has_parsed) lr::FillDerived(r);
  lr::SortRecordsAppendOrder(records);
  mo::FoldChannelsOf(
      records, [](EventRecord& r) -> Event& { return r.event; },
      [](const EventRecord& r) { return r.parsed; });
  std::map<std::string, traceFold> folds;
  for (const auto& r : records) {
    if (mo::OutsideAgentTraces(r.event)) continue;
    std::string id = mo::TraceProjectionID(r.event);
    auto it = folds.find(id);
    if (it == folds.end()) it = folds.emplace(id, newTraceFold(id, r.event)).first;
    mo::TraceEventV1 te = mo::TraceEventFromEvent(r.id, 0, r.event);
    te.channels = detail::RawString(r.event, mo::kChannelsRawKey);
    it->second.add(r.event, std::move(te));
  }
  std::map<std::string, traceAggregate> out;
  for (auto& [id, f] : folds) out.emplace(id, traceAggregate{f.summary(), f.builder.Events()});
  return out;
}

namespace {

// Where a record stands in append order, and where its line lies.
struct OrderKey {
  Time parsed;
  uint64_t sequence = 0;
  int archive = 0;
  int64_t line = 0;
  lr::LinePlace place;
};

// The order of logread::RecordBefore over keys.
bool KeyBefore(const OrderKey& a, const OrderKey& b) {
  if (int c = detail::CompareTime(a.parsed, b.parsed); c != 0) return c < 0;
  if (a.sequence != b.sequence) {
    if (a.sequence == 0) return true;
    if (b.sequence == 0) return false;
    return a.sequence < b.sequence;
  }
  if (a.archive != b.archive) return a.archive > b.archive;
  return a.line < b.line;
}

struct FoldOptions {
  bool keep_events = true;
  // Keeps only the events it accepts (their numbers still count every event).
  std::function<bool(const mo::TraceEventV1&)> keep;
  // Sets `event_matched` on a trace when one of its events holds every term.
  std::string match_text;
  const std::set<std::string>* only = nullptr;
  // Keeps the number and span facts of every event `step` accepts (every
  // event when unset) in FoldedTrace::steps: what a shown page needs of the
  // events it does not show.
  bool steps = false;
  std::function<bool(const mo::TraceEventV1&)> step;
};

// One event of a trace as FoldOptions::steps keeps it.
struct TraceStep {
  int64_t number = 0;
  std::unique_ptr<mo::TraceSpanFacts> span;  // null without a span id
};

struct FoldedTrace {
  std::optional<traceFold> fold;
  std::vector<mo::TraceEventV1> events;
  int64_t count = 0;
  bool event_matched = false;
  // Append order seen so far; a record before `last` means the trace is
  // refolded from its sorted records once the walk is done.
  OrderKey last;
  bool out_of_order = false;
  std::vector<OrderKey> keys;
  // Records two channels made of one step fold into one trace event; the
  // row of each kept event, and the number each row was given.
  mo::ChannelFold channels;
  std::vector<int64_t> event_rows;
  std::vector<int64_t> row_numbers;
  std::vector<TraceStep> steps;  // in number order
  // Folded from a saved state: the records read in an earlier run are
  // not among `keys`; `saved_places` holds their places, packed
  // (AppendSavedPlace), read back only when the trace must fold again.
  bool restored = false;
  std::string saved_places;
};

// By trace id; the reads sort what they hand out.
using FoldedTraces = std::unordered_map<std::string, FoldedTrace>;

// Keeps `te` among the steps in its number's place, replacing the step of
// that number, or drops that step when `keep` is false.
void PlaceStep(FoldedTrace& t, const mo::TraceEventV1& te, bool keep) {
  auto at = std::lower_bound(t.steps.begin(), t.steps.end(), te.number,
                             [](const TraceStep& s, int64_t n) { return s.number < n; });
  const bool held = at != t.steps.end() && at->number == te.number;
  if (!keep) {
    if (held) t.steps.erase(at);
    return;
  }
  TraceStep step{te.number, nullptr};
  if (auto f = mo::TraceSpanFactsOf(te)) step.span = std::make_unique<mo::TraceSpanFacts>(std::move(*f));
  if (held) {
    *at = std::move(step);
  } else {
    t.steps.insert(at, std::move(step));
  }
}

bool StepKept(const FoldOptions& opts, const mo::TraceEventV1& te) {
  return !opts.step || opts.step(te);
}

// Folds one record into its trace. A record that repeats a step another
// channel recorded is not counted again; when it is the richer record, its
// projection takes the step's place under the step's number.
void FoldOne(FoldedTrace& t, const std::string& id, EventRecord& r, const FoldOptions& opts) {
  mo::RelabelRuntimeNotices(r.event);
  if (!r.has_parsed) lr::FillDerived(r);
  mo::ChannelVerdict v = t.channels.Offer(r.event, r.parsed);
  if (v.duplicate) {
    if (t.fold) t.fold->observe(r.event);
    if (!v.richer) return;
    // Only a read that keeps, matches or steps through events needs the
    // richer record's projection.
    if (!opts.keep_events && !opts.steps && opts.match_text.empty()) return;
    mo::TraceEventV1 te = mo::TraceEventFromEvent(r.id, 0, r.event);
    te.number = t.row_numbers[static_cast<size_t>(v.row)];
    if (!opts.match_text.empty() && !t.event_matched && traceEventMatches(opts.match_text, te))
      t.event_matched = true;
    if (opts.steps) PlaceStep(t, te, StepKept(opts, te));
    if (!opts.keep_events) return;
    auto at = std::lower_bound(
        t.events.begin(), t.events.end(), te.number,
        [](const mo::TraceEventV1& e, int64_t n) { return e.number < n; });
    size_t pos = static_cast<size_t>(at - t.events.begin());
    bool held = at != t.events.end() && at->number == te.number;
    if (opts.keep && !opts.keep(te)) {
      if (held) {
        t.events.erase(at);
        t.event_rows.erase(t.event_rows.begin() + static_cast<std::ptrdiff_t>(pos));
      }
      return;
    }
    if (held) {
      *at = std::move(te);
    } else {
      t.events.insert(at, std::move(te));
      t.event_rows.insert(t.event_rows.begin() + static_cast<std::ptrdiff_t>(pos), v.row);
    }
    return;
  }
  if (!t.fold) t.fold.emplace(id, r.event);
  mo::TraceEventV1 te = mo::TraceEventFromEvent(r.id, 0, r.event);
  te.number = ++t.count;
  if (v.row >= 0) {
    if (static_cast<size_t>(v.row) >= t.row_numbers.size()) t.row_numbers.resize(v.row + 1, 0);
    t.row_numbers[static_cast<size_t>(v.row)] = te.number;
  }
  t.fold->fold(r.event, te);
  if (!opts.match_text.empty() && !t.event_matched && traceEventMatches(opts.match_text, te))
    t.event_matched = true;
  if (opts.steps && StepKept(opts, te)) PlaceStep(t, te, true);
  if (opts.keep_events && (!opts.keep || opts.keep(te))) {
    t.events.push_back(std::move(te));
    t.event_rows.push_back(v.row);
  }
}

// Names the channels on every kept event that folded two or more.
void NoteTraceChannels(FoldedTrace& t) {
  for (size_t i = 0; i < t.events.size() && i < t.event_rows.size(); ++i)
    t.events[i].channels = t.channels.Channels(t.event_rows[i]);
}

void ResetFoldedTrace(FoldedTrace& t) {
  t.fold.reset();
  t.events.clear();
  t.count = 0;
  t.event_matched = false;
  t.channels = mo::ChannelFold();
  t.event_rows.clear();
  t.row_numbers.clear();
  t.steps.clear();
}

// Offers one record of the walk to its trace: folded when it comes in
// append order, else the trace is marked to fold again from its places.
void OfferWalkRecord(FoldedTraces& traces, EventRecord& r, int archive, const lr::LinePlace& place,
                     const EventQuery& query, const FoldOptions& opts) {
  lr::FillDerived(r);
  if (!MatchesQuery(r, query)) return;
  if (mo::OutsideAgentTraces(r.event)) return;
  std::string id = mo::TraceProjectionID(r.event);
  if (opts.only != nullptr && !opts.only->contains(id)) return;
  FoldedTrace& t = traces[id];
  OrderKey key{r.parsed, r.event.sequence, archive, r.line, place};
  if ((t.restored || !t.keys.empty()) && KeyBefore(key, t.last)) {
    t.out_of_order = true;
  } else {
    t.last = key;
    if (!t.out_of_order) FoldOne(t, id, r, opts);
  }
  t.keys.push_back(key);
}

// Folds again, from their records read back by place, the traces whose
// records came out of append order; drops the places kept, unless
// `keep_keys` (a state saves them; a trace folded again has them sorted).
void RefoldOutOfOrder(FoldedTraces& traces, const lr::OpenedSources& opened,
                      const FoldOptions& opts, bool keep_keys = false) {
  lr::PlaceReader reader(opened);
  for (auto& [id, t] : traces) {
    if (!t.out_of_order) {
      if (!keep_keys) t.keys = {};
      continue;
    }
    std::stable_sort(t.keys.begin(), t.keys.end(), KeyBefore);
    ResetFoldedTrace(t);
    for (const auto& key : t.keys) {
      auto line = reader.Read(key.place);
      if (!line) continue;  // the file no longer holds the line whole
      auto ev = mo::UnmarshalEvent(lr::TrimLine(*line));
      if (!ev) continue;
      lr::NormalizeDashboardEvent(*ev);
      EventRecord r;
      r.id = opened.sources[key.place.file].LineID(key.line);
      r.line = key.line;
      r.event = std::move(*ev);
      FoldOne(t, id, r, opts);
    }
    if (!keep_keys) t.keys = {};
    t.out_of_order = false;
  }
}

// One walk over the log; records of a trace that arrive out of append order
// make that trace fold again from its records read back by place, so that
// only the trace events are held, never the decoded records.
Result<FoldedTraces> FoldLog(const fs::path& log_path, const EventQuery& query,
                             const FoldOptions& opts) {
  auto opened = lr::OpenSources(lr::EventSources(log_path));
  if (!opened) return opened.error();
  FoldedTraces traces;
  auto walk = lr::WalkOpened(
      *opened,
      [&](EventRecord&& r, std::string_view, const lr::LinePlace& place) -> Status {
        OfferWalkRecord(traces, r, opened->sources[place.file].archive, place, query, opts);
        return {};
      },
      nullptr);
  if (!walk) return walk.error();
  RefoldOutOfOrder(traces, *opened, opts);
  for (auto& [id, t] : traces) NoteTraceChannels(t);
  return traces;
}

// ---- The list's fold saved between runs ----

// Version 2 keeps where each trace's records lie, so that a record that
// comes out of append order folds its trace again from them.
constexpr int64_t kTraceListStateVersion = 2;
constexpr uint64_t kMaxTraceListStateBytes = uint64_t{1} << 31;
constexpr errors::Sentinel kSavedFoldUnusable{"the saved trace fold does not fit the log"};

// Where a trace's last record in append order stood.
struct SavedTraceLast {
  int64_t unix_seconds = 0;
  int64_t nanos = 0;
  int64_t offset_seconds = 0;
  uint64_t sequence = 0;
  int64_t archive = 0;
  int64_t line = 0;
};
constexpr auto JsonFields(json::Tag<SavedTraceLast>) {
  using L = SavedTraceLast;
  return json::List{json::Field{"unix_seconds", &L::unix_seconds},
                    json::Field{"nanos", &L::nanos},
                    json::Field{"offset_seconds", &L::offset_seconds},
                    json::Field{"sequence", &L::sequence},
                    json::Field{"archive", &L::archive},
                    json::Field{"line", &L::line}};
}

// One trace's fold: its summary builder, share staleness, the channel fold
// (its bytes in Base64), how many events it numbered and the places of its
// records (packed, in Base64).
struct SavedTraceFold {
  std::string id;
  int64_t count = 0;
  SavedTraceLast last;
  mo::TraceBuilderState builder;
  std::string last_activity;
  std::string last_share_record;
  std::vector<std::string> share_calls;
  std::vector<std::string> share_prompts;
  bool share_call_pending = false;
  bool quiet_since_share = false;
  std::string channels;
  std::string places;
};
constexpr auto JsonFields(json::Tag<SavedTraceFold>) {
  using T = SavedTraceFold;
  return json::List{json::Field{"id", &T::id},
                    json::Field{"count", &T::count},
                    json::Field{"last", &T::last},
                    json::Field{"builder", &T::builder},
                    json::Field{"last_activity", &T::last_activity, json::kOmitEmpty},
                    json::Field{"last_share_record", &T::last_share_record, json::kOmitEmpty},
                    json::Field{"share_calls", &T::share_calls, json::kOmitEmpty},
                    json::Field{"share_prompts", &T::share_prompts, json::kOmitEmpty},
                    json::Field{"share_call_pending", &T::share_call_pending, json::kOmitEmpty},
                    json::Field{"quiet_since_share", &T::quiet_since_share, json::kOmitEmpty},
                    json::Field{"channels", &T::channels},
                    json::Field{"places", &T::places}};
}

struct SavedTraceList {
  int64_t version = 0;
  std::optional<lr::SavedMarkFile> live;
  std::vector<lr::SavedMarkFile> archives;
  std::vector<SavedTraceFold> traces;
};
constexpr auto JsonFields(json::Tag<SavedTraceList>) {
  using S = SavedTraceList;
  return json::List{json::Field{"version", &S::version},
                    json::Field{"live", &S::live, json::kOmitEmpty},
                    json::Field{"archives", &S::archives},
                    json::Field{"traces", &S::traces}};
}

// A record's place as a state keeps it: its file by archive number (the
// numbers stand while the saved mark holds: a rotation reads everything
// again), its line number, offset and size.
struct SavedPlace {
  uint64_t archive = 0;
  uint64_t line = 0;
  uint64_t offset = 0;
  uint64_t size = 0;
};

void AppendVarint(std::string& out, uint64_t v) {
  while (v >= 0x80) {
    out += static_cast<char>((v & 0x7f) | 0x80);
    v >>= 7;
  }
  out += static_cast<char>(v);
}

bool ReadVarint(std::string_view& in, uint64_t& v) {
  v = 0;
  for (int shift = 0; shift < 64; shift += 7) {
    if (in.empty()) return false;
    const auto b = static_cast<uint8_t>(in.front());
    in.remove_prefix(1);
    v |= static_cast<uint64_t>(b & 0x7f) << shift;
    if ((b & 0x80) == 0) return true;
  }
  return false;
}

// Packs a place as four varints: archive, line, offset, size.
void AppendSavedPlace(std::string& out, const SavedPlace& p) {
  AppendVarint(out, p.archive);
  AppendVarint(out, p.line);
  AppendVarint(out, p.offset);
  AppendVarint(out, p.size);
}

// The places packed in `bytes`; nullopt when they do not unpack whole or
// name no line a log can hold.
std::optional<std::vector<SavedPlace>> UnpackSavedPlaces(std::string_view bytes) {
  std::vector<SavedPlace> out;
  while (!bytes.empty()) {
    SavedPlace p;
    if (!ReadVarint(bytes, p.archive) || !ReadVarint(bytes, p.line) || !ReadVarint(bytes, p.offset) ||
        !ReadVarint(bytes, p.size))
      return std::nullopt;
    if (p.line < 1 || p.size > lr::kMaxLineBytes || p.archive > 1000) return std::nullopt;
    out.push_back(p);
  }
  return out;
}

// The saved fold of `log_path` and the mark it read to, when the state is
// this version's and every file it names is still as it was read; an
// invalid mark and no traces otherwise. `newer` is set for a state of a
// later version, which is left for the program that wrote it.
void LoadSavedTraceList(const fs::path& log_path, lr::ReadMark& mark, FoldedTraces& traces,
                        bool& newer) {
  mark = lr::ReadMark{};
  traces.clear();
  newer = false;
  auto text = lr::ReadOwnStateFile(TraceListStatePath(log_path), kMaxTraceListStateBytes);
  if (!text) return;
  SavedTraceList saved;
  if (!json::Unmarshal(*text, saved)) return;
  newer = saved.version > kTraceListStateVersion;
  if (saved.version != kTraceListStateVersion) return;
  text.reset();
  lr::ReadMark restored = lr::RestoreReadMark(log_path, lr::SavedMark{saved.live, saved.archives});
  if (!restored.valid) return;
  auto unusable = [&] {
    traces.clear();
    mark = lr::ReadMark{};
  };
  for (SavedTraceFold& f : saved.traces) {
    auto bytes = crypto::Base64Decode(f.channels);
    if (!bytes) return unusable();
    auto channels = mo::ChannelFold::FromSavedBytes(*bytes);
    auto places = crypto::Base64Decode(f.places);
    if (!channels || f.count < 0 || !places || !UnpackSavedPlaces(*places)) return unusable();
    FoldedTrace& t = traces[f.id];
    traceFold fold = newTraceFold(f.id, mo::Event{});
    fold.builder = mo::RestoreTraceBuilder(std::move(f.builder));
    fold.stale.last_activity = std::move(f.last_activity);
    fold.stale.last_share_record = std::move(f.last_share_record);
    fold.stale.share.share_calls.insert(f.share_calls.begin(), f.share_calls.end());
    fold.stale.share.share_prompts.insert(f.share_prompts.begin(), f.share_prompts.end());
    fold.stale.share.share_call_pending = f.share_call_pending;
    fold.stale.share.quiet_since_share = f.quiet_since_share;
    t.fold.emplace(std::move(fold));
    t.count = f.count;
    t.last.parsed = Time{f.last.unix_seconds, static_cast<int32_t>(f.last.nanos),
                         static_cast<int32_t>(f.last.offset_seconds)};
    t.last.sequence = f.last.sequence;
    t.last.archive = static_cast<int>(f.last.archive);
    t.last.line = f.last.line;
    t.channels = std::move(*channels);
    t.restored = true;
    t.saved_places = std::move(*places);
  }
  mark = std::move(restored);
}

// The index in `opened` of the file of archive `archive`; the number of
// files when it is not there (a place there reads back as no line).
uint32_t OpenedIndexOf(const lr::OpenedSources& opened, uint64_t archive) {
  uint32_t k = 0;
  while (k < opened.sources.size() && static_cast<uint64_t>(opened.sources[k].archive) != archive) ++k;
  return k;
}

// Gives a trace restored from a saved state the keys of the records read in
// earlier runs, read back by their saved places through `opened`, before
// the keys of this run, so that it can fold again from them. False when a
// place no longer holds a record (the file changed where its last block
// does not show it): only a fresh fold can tell the trace then.
bool RestoreSavedKeys(FoldedTrace& t, const lr::OpenedSources& opened) {
  if (!t.restored) return true;
  auto places = UnpackSavedPlaces(t.saved_places);
  if (!places) return false;
  lr::PlaceReader reader(opened);
  std::vector<OrderKey> keys;
  keys.reserve(places->size() + t.keys.size());
  for (const SavedPlace& p : *places) {
    lr::LinePlace place{OpenedIndexOf(opened, p.archive), static_cast<uint32_t>(p.size), p.offset};
    auto line = reader.Read(place);
    if (!line) return false;
    auto ev = mo::UnmarshalEvent(lr::TrimLine(*line));
    if (!ev) return false;
    lr::NormalizeDashboardEvent(*ev);
    EventRecord r;
    r.line = static_cast<int64_t>(p.line);
    r.event = std::move(*ev);
    lr::FillDerived(r);
    keys.push_back(OrderKey{r.parsed, r.event.sequence, static_cast<int>(p.archive), r.line, place});
  }
  keys.insert(keys.end(), std::make_move_iterator(t.keys.begin()), std::make_move_iterator(t.keys.end()));
  t.keys = std::move(keys);
  t.saved_places.clear();
  t.restored = false;
  return true;
}

// The state of the fold `traces` read up to `mark` from the files `opened`
// (each trace's `keys` naming its records of this run by their index in
// `opened`); nullopt when a file's last block cannot be read.
std::optional<std::string> EncodeSavedTraceList(const FoldedTraces& traces, const lr::ReadMark& mark,
                                                const lr::OpenedSources& opened) {
  auto files = lr::SaveReadMark(mark, opened);
  if (!files) return std::nullopt;
  SavedTraceList saved;
  saved.version = kTraceListStateVersion;
  saved.live = std::move(files->live);
  saved.archives = std::move(files->archives);
  std::vector<const std::string*> ids;
  for (const auto& [id, t] : traces)
    if (t.fold) ids.push_back(&id);
  std::sort(ids.begin(), ids.end(), [](const std::string* a, const std::string* b) { return *a < *b; });
  for (const std::string* id : ids) {
    const FoldedTrace& t = traces.at(*id);
    SavedTraceFold f;
    f.id = *id;
    f.count = t.count;
    f.last = SavedTraceLast{t.last.parsed.unix_seconds, t.last.parsed.nanos, t.last.parsed.offset_seconds,
                            t.last.sequence, t.last.archive, t.last.line};
    f.builder = t.fold->builder.State();
    f.last_activity = t.fold->stale.last_activity;
    f.last_share_record = t.fold->stale.last_share_record;
    f.share_calls.assign(t.fold->stale.share.share_calls.begin(), t.fold->stale.share.share_calls.end());
    f.share_prompts.assign(t.fold->stale.share.share_prompts.begin(),
                           t.fold->stale.share.share_prompts.end());
    f.share_call_pending = t.fold->stale.share.share_call_pending;
    f.quiet_since_share = t.fold->stale.share.quiet_since_share;
    f.channels = crypto::Base64Encode(t.channels.SavedBytes());
    std::string places = t.saved_places;
    for (const OrderKey& key : t.keys) {
      if (key.place.file >= opened.sources.size()) return std::nullopt;
      AppendSavedPlace(places, SavedPlace{static_cast<uint64_t>(opened.sources[key.place.file].archive),
                                          static_cast<uint64_t>(key.line), key.place.offset, key.place.size});
    }
    f.places = crypto::Base64Encode(places);
    saved.traces.push_back(std::move(f));
  }
  json::WriteOptions indent;
  indent.indent = true;
  std::string out = json::Marshal(saved, indent);
  out += '\n';
  return out;
}

// Decodes a line as the walk does; nullopt for a blank or malformed one.
std::optional<EventRecord> DecodeWalkLine(const lr::EventSource& source, std::string_view text,
                                          int64_t number) {
  std::string_view trimmed = lr::TrimLine(text);
  if (trimmed.empty()) return std::nullopt;
  auto ev = mo::UnmarshalEvent(trimmed);
  if (!ev) return std::nullopt;
  lr::NormalizeDashboardEvent(*ev);
  EventRecord r;
  r.id = source.LineID(number);
  r.line = number;
  r.event = std::move(*ev);
  return r;
}

// Gives the restored traces that must fold again (out of append order)
// the keys of their earlier records; false when one cannot have them.
bool RestoreOutOfOrderKeys(FoldedTraces& traces, const lr::OpenedSources& opened) {
  for (auto& [id, t] : traces)
    if (t.out_of_order && !RestoreSavedKeys(t, opened)) return false;
  return true;
}

// The list's fold (every event, no text) from the state saved beside the
// log and what was appended since, or from the whole log when the state
// does not fit; the state is saved again. A record that comes out of
// append order folds its trace again from its records' places, the saved
// ones included. kSavedFoldUnusable when the live log's unfinished last
// line comes out of order in a trace whose saved places no longer hold its
// records (only a fresh fold can place it).
Result<FoldedTraces> FoldLogSaved(const fs::path& log_path, const FoldOptions& opts) {
  const EventQuery query;
  FoldedTraces traces;
  lr::ReadMark mark;
  bool newer = false;
  LoadSavedTraceList(log_path, mark, traces, newer);
  for (int attempt = 0;; ++attempt) {
    lr::OpenedSources opened;
    lr::ReadOnVisitor visit;
    visit.restart = [&] { traces.clear(); };
    visit.line = [&](const lr::EventSource& source, const lr::Line& line) -> Status {
      auto r = DecodeWalkLine(source, line.text, line.number);
      if (!r) return {};
      // The place names the file by its archive number until the read
      // hands over the files it opened.
      lr::LinePlace place{static_cast<uint32_t>(source.archive), static_cast<uint32_t>(line.text.size()),
                          line.offset};
      OfferWalkRecord(traces, *r, source.archive, place, query, opts);
      return {};
    };
    const lr::ReadMark loaded = mark;
    auto read = lr::ReadOn(log_path, mark, visit, &opened);
    if (!read) return read.error();
    for (auto& [id, t] : traces)
      for (OrderKey& key : t.keys) key.place.file = OpenedIndexOf(opened, key.place.file);
    if (!RestoreOutOfOrderKeys(traces, opened)) {
      if (attempt > 0) return Error(kSavedFoldUnusable);
      // A saved place no longer holds its record: read the whole log.
      mark = lr::ReadMark{};
      traces.clear();
      continue;
    }
    RefoldOutOfOrder(traces, opened, opts, true);
    // Nothing read since the state was saved: it stands as it is.
    const bool unchanged = read->resumed && loaded.archives == mark.archives &&
                           loaded.live_present == mark.live_present && loaded.live_dev == mark.live_dev &&
                           loaded.live_ino == mark.live_ino && loaded.live_end == mark.live_end;
    std::optional<std::string> state;
    if (!unchanged && !newer && (mark.live_present || !mark.archives.empty()))
      state = EncodeSavedTraceList(traces, mark, opened);
    if (state) {
      // A state that cannot be saved (a full disk, a folder not ours) costs
      // the next run a whole read, nothing else: the answer stands.
      (void)writeTraceListState(TraceListStatePath(log_path), *state);
    }
    if (read->has_tail && !read->tail_too_long && !opened.sources.empty()) {
      // The live log's unfinished last line counts for this answer, as a
      // whole read counts it, but is not saved. It starts where the mark
      // stopped.
      if (auto r = DecodeWalkLine(opened.sources.front(), read->tail, read->tail_number)) {
        lr::LinePlace place{0, static_cast<uint32_t>(read->tail.size()), mark.live_end};
        OfferWalkRecord(traces, *r, 0, place, query, opts);
        if (!RestoreOutOfOrderKeys(traces, opened)) return Error(kSavedFoldUnusable);
        RefoldOutOfOrder(traces, opened, opts);
      }
    }
    for (auto& [id, t] : traces) {
      t.keys = {};
      t.saved_places = {};
      NoteTraceChannels(t);
    }
    return traces;
  }
}

// Whether the list's query reads every event with no text: the one query
// the saved fold answers.
bool SavedFoldAnswers(const TraceQuery& query) {
  const EventQuery& q = query.events;
  if (!sys::TrimSpace(q.text).empty() || ActiveFilters(q)) return false;
  for (const std::string* f : {&q.harness, &q.model, &q.action, &q.severity, &q.category, &q.repository,
                               &q.session, &q.trace, &q.file, &q.command, &q.mcp, &q.approval,
                               &q.decision, &q.policy, &q.review, &q.wazuh_level, &q.session_state})
    if (!f->empty()) return false;
  return q.session_ids.empty();
}

bool NeedsSecondRead(const EventQuery& query) { return ActiveFilters(query).has_value(); }

// Folds the traces of the query, the text emptied; with any active filter,
// `sharing` receives the sharing of each whole, unfiltered trace.
Result<FoldedTraces> FoldTraces(const fs::path& log_path, EventQuery query, const FoldOptions& opts,
                                std::map<std::string, mo::TraceSharingV1>& sharing,
                                bool read_sharing = true) {
  query.text.clear();
  query.unlimited = true;
  auto st = ResolveSessionState(log_path, query);
  if (!st) return st.error();
  auto traces = FoldLog(log_path, query, opts);
  if (!traces) return traces.error();
  if (!read_sharing || traces->empty() || !NeedsSecondRead(query)) return traces;
  std::set<std::string> ids;
  for (const auto& [id, t] : *traces) ids.insert(id);
  FoldOptions whole;
  whole.keep_events = false;
  whole.only = &ids;
  auto all = FoldLog(log_path, EventQuery{}, whole);
  if (!all) return all.error();
  for (auto& [id, t] : *all)
    if (t.fold) sharing.emplace(id, t.fold->summary().sharing);
  return traces;
}

mo::TraceSummaryV1 SummaryOf(const std::string& id, const FoldedTrace& t,
                             const std::map<std::string, mo::TraceSharingV1>& sharing) {
  mo::TraceSummaryV1 s = t.fold->summary();
  if (auto it = sharing.find(id); it != sharing.end()) s.sharing = it->second;
  return s;
}

}  // namespace

Result<std::map<std::string, traceAggregate>> readTraceAggregates(
    const fs::path& log_path, EventQuery query, const std::set<std::string>* only) {
  FoldOptions opts;
  opts.only = only;
  std::map<std::string, mo::TraceSharingV1> sharing;
  auto traces = FoldTraces(log_path, std::move(query), opts, sharing);
  if (!traces) return traces.error();
  std::map<std::string, traceAggregate> out;
  for (auto& [id, t] : *traces)
    if (t.fold) out.emplace(id, traceAggregate{SummaryOf(id, t, sharing), std::move(t.events)});
  return out;
}

// ---- Reads ----

fs::path TraceListStatePath(const fs::path& log_path) {
  return lr::StateBesideLog(log_path, ".trace-list.json");
}

std::function<Status(const fs::path&, std::string_view)> writeTraceListState =
    [](const fs::path& path, std::string_view bytes) { return atomicfile::Write(path, bytes, 0600); };

namespace {

Result<mo::TraceListResultV1> ReadTraceListFrom(const fs::path& log_path, TraceQuery query,
                                                bool saved) {
  if (auto h = historyList(log_path, query)) return *h;
  std::string text(sys::TrimSpace(query.events.text));
  FoldOptions opts;
  opts.keep_events = false;
  opts.match_text = text;
  std::map<std::string, mo::TraceSharingV1> sharing;
  Result<FoldedTraces> traces = FoldedTraces{};
  bool folded = false;
  if (saved && !log_path.empty() && SavedFoldAnswers(query)) {
    traces = FoldLogSaved(log_path, opts);
    folded = traces || !errors::Is(traces.error(), kSavedFoldUnusable);
  }
  if (!folded) traces = FoldTraces(log_path, query.events, opts, sharing);
  if (!traces) return traces.error();
  std::vector<mo::TraceSummaryV1> kept;
  for (auto& [id, t] : *traces) {
    if (!t.fold) continue;  // every line of the trace was gone when read back
    mo::TraceSummaryV1 s = SummaryOf(id, t, sharing);
    if (!traceSummaryPasses(s, query)) continue;
    if (!text.empty() && !t.event_matched && !traceSummaryMatches(text, s)) continue;
    kept.push_back(std::move(s));
  }
  traces->clear();
  sortTraceSummaries(kept);
  TracePage page = traceListPage(static_cast<int64_t>(kept.size()), query);
  mo::TraceListResultV1 out;
  out.traces.assign(std::make_move_iterator(kept.begin() + page.start),
                    std::make_move_iterator(kept.begin() + page.end));
  out.total_matched = static_cast<int64_t>(kept.size());
  out.returned = static_cast<int64_t>(out.traces.size());
  out.limit = page.limit;
  out.page = page.page;
  out.truncated = page.truncated;
  if (auto f = activeTraceFilters(query)) out.filters = std::move(*f);
  return out;
}

}  // namespace

Result<mo::TraceListResultV1> ReadTraceList(const fs::path& log_path, TraceQuery query) {
  return ReadTraceListFrom(log_path, std::move(query), false);
}

Result<mo::TraceListResultV1> ReadTraceListSaved(const fs::path& log_path, TraceQuery query) {
  return ReadTraceListFrom(log_path, std::move(query), true);
}

Result<mo::TraceSearchResultV1> SearchTraces(const fs::path& log_path, TraceQuery query) {
  if (auto h = historySearch(log_path, query)) return *h;
  std::string text(sys::TrimSpace(query.events.text));
  bool event_level = query.ResultLevel == "event";
  int64_t limit = traceLimit(query);
  FoldOptions opts;
  opts.keep_events = event_level;
  auto types = traceEventTypeSet(query.EventTypes);
  if (!event_level && !text.empty()) {
    // A trace matches by its summary or by any event the event-level search
    // would find in it: those events alone are held.
    opts.keep_events = true;
    opts.keep = [&](const mo::TraceEventV1& te) { return traceEventMatches(text, te); };
  }
  if (event_level) {
    // Only events that can match are held; their numbers count every event.
    opts.keep = [&](const mo::TraceEventV1& te) {
      return traceEventTypePasses(te.type, types) && (text.empty() || traceEventMatches(text, te));
    };
  }
  std::map<std::string, mo::TraceSharingV1> sharing;
  auto traces = FoldTraces(log_path, query.events, opts, sharing);
  if (!traces) return traces.error();
  std::vector<mo::TraceSummaryV1> summaries;
  std::map<std::string, std::vector<mo::TraceEventV1>*> events_of;
  std::set<std::string> event_matched;
  for (auto& [id, t] : *traces) {
    if (!t.fold) continue;  // every line of the trace was gone when read back
    mo::TraceSummaryV1 s = SummaryOf(id, t, sharing);
    if (!traceSummaryPasses(s, query)) continue;
    events_of[id] = &t.events;
    if (!event_level && !t.events.empty()) event_matched.insert(id);
    summaries.push_back(std::move(s));
  }
  sortTraceSummaries(summaries);
  mo::TraceSearchResultV1 out;
  out.limit = limit;
  if (auto f = activeTraceFilters(query)) out.filters = std::move(*f);
  if (event_level) {
    out.result_level = "event";
    for (const auto& s : summaries) {
      for (auto& e : *events_of[s.id]) {
        ++out.total_matched;
        if (static_cast<int64_t>(out.events.size()) < limit) {
          std::string snippet = traceSnippet(text, e);
          out.events.push_back(mo::TraceEventMatchV1{s, std::move(e), std::move(snippet), 1});
        }
      }
    }
    out.returned = static_cast<int64_t>(out.events.size());
    return out;
  }
  out.result_level = "trace";
  for (auto& s : summaries) {
    if (!text.empty() && !event_matched.contains(s.id) && !traceSummaryMatches(text, s)) continue;
    ++out.total_matched;
    if (static_cast<int64_t>(out.traces.size()) < limit) out.traces.push_back(std::move(s));
  }
  out.returned = static_cast<int64_t>(out.traces.size());
  return out;
}

namespace {

bool HasTracePrefix(std::string_view id) {
  return id.starts_with("session:") || id.starts_with("trace:") || id.starts_with("event:");
}

// The trace id of the first record whose session id is `session` (the bare
// id that handoff lists and the session views print); empty when none.
Result<std::string> TraceOfSession(const fs::path& log_path, std::string_view session) {
  std::string found;
  static constexpr errors::Sentinel kFound{"found"};
  auto walk = StreamEventRecords(log_path, [&](EventRecord&& r) -> Status {
    if (!r.event.session || r.event.session->id != session) return {};
    found = mo::TraceProjectionID(r.event);
    return Error(kFound);
  });
  if (!walk && !errors::Is(walk.error(), kFound)) return walk.error();
  return found;
}

Result<std::optional<mo::TraceShowResultV1>> ShowTraceByID(const fs::path& log_path,
                                                           std::string_view trace_id,
                                                           TraceQuery query);

}  // namespace

Result<std::optional<mo::TraceShowResultV1>> ShowTrace(const fs::path& log_path,
                                                       std::string_view trace_id,
                                                       TraceQuery query) {
  auto shown = ShowTraceByID(log_path, trace_id, query);
  if (!shown || *shown) return shown;
  std::string_view bare = sys::TrimSpace(trace_id);
  if (bare.empty() || HasTracePrefix(bare)) return shown;
  // A bare session id names the trace of that session.
  auto id = TraceOfSession(log_path, bare);
  if (!id) return id.error();
  if (id->empty() || *id == bare) return shown;
  return ShowTraceByID(log_path, *id, std::move(query));
}

namespace {

Result<std::optional<mo::TraceShowResultV1>> ShowTraceByID(const fs::path& log_path,
                                                           std::string_view trace_id,
                                                           TraceQuery query) {
  if (auto h = historyShow(log_path, trace_id, query)) return *h;
  // Two walks, so that memory follows the page rather than the trace: the
  // first folds the trace keeping of each event only its number and what
  // it gives its span (the range and the spans need every event), the
  // second keeps the page's events whole.
  std::set<std::string> only{std::string(trace_id)};
  FoldOptions opts;
  opts.only = &only;
  opts.keep_events = false;
  opts.steps = true;
  auto types = traceEventTypeSet(query.EventTypes);
  if (types)
    opts.step = [&](const mo::TraceEventV1& te) { return traceEventTypePasses(te.type, types); };
  std::map<std::string, mo::TraceSharingV1> sharing;
  auto traces = FoldTraces(log_path, query.events, opts, sharing);
  if (!traces) return traces.error();
  auto it = traces->find(std::string(trace_id));
  if (it == traces->end() || !it->second.fold) return std::optional<mo::TraceShowResultV1>();
  const std::vector<TraceStep>& steps = it->second.steps;
  int64_t total = static_cast<int64_t>(steps.size());
  TraceWindow w = traceShowRange(
      total, [&](int64_t i) { return steps[static_cast<size_t>(i)].number; }, query);
  mo::TraceShowResultV1 out;
  out.trace = SummaryOf(it->first, it->second, sharing);
  mo::TraceSpanList spans;
  for (const TraceStep& step : steps)
    if (step.span) spans.Add(*step.span);
  out.spans = spans.Take();
  int64_t end = std::min(w.first + w.count - 1, total);
  std::set<int64_t> page;
  for (int64_t i = w.first; i <= end; ++i) page.insert(steps[static_cast<size_t>(i - 1)].number);
  traces->clear();
  if (!page.empty()) {
    FoldOptions page_opts;
    page_opts.only = &only;
    page_opts.keep = [&](const mo::TraceEventV1& te) {
      return page.contains(te.number) && traceEventTypePasses(te.type, types);
    };
    std::map<std::string, mo::TraceSharingV1> unused;
    auto paged = FoldTraces(log_path, query.events, page_opts, unused, /*read_sharing=*/false);
    if (!paged) return paged.error();
    if (auto p = paged->find(std::string(trace_id)); p != paged->end()) {
      out.events = std::move(p->second.events);
    }
  }
  out.range.total_events = total;
  out.range.returned_events = static_cast<int64_t>(out.events.size());
  out.range.offset = w.first;
  out.range.limit = w.count;
  out.range.around_event = query.AroundEvent;
  return std::optional<mo::TraceShowResultV1>(std::move(out));
}

}  // namespace

mo::TraceBundleV1 TraceBundleFromShow(std::string_view version, const mo::TraceShowResultV1& show) {
  mo::TraceBundleV1 b;
  b.schema_version = std::string(mo::kTraceSchemaVersion);
  b.id = show.trace.id;
  b.summary = show.trace;
  b.events = show.events;
  b.spans = show.spans;
  b.range = show.range;
  b.provenance.source = "runtime_jsonl";
  b.provenance.generated_at = mo::FormatTimestamp(sys::Now());
  b.provenance.wispen_version = std::string(version);
  return b;
}

std::string EncodeTraceList(const mo::TraceListResultV1& result) { return json::Marshal(result); }
std::string EncodeTraceSearch(const mo::TraceSearchResultV1& result) {
  std::string out = json::Marshal(result);
  // The list of the answer's level is always written, empty when nothing
  // matched; it is the first member.
  const bool events = result.result_level == "event";
  if ((events ? result.events.empty() : result.traces.empty()) && out.starts_with("{"))
    out.insert(1, events ? R"("events":[],)" : R"("traces":[],)");
  return out;
}
std::string EncodeTraceShow(const mo::TraceShowResultV1& result) { return json::Marshal(result); }
std::string EncodeLastAgentMessages(const std::map<std::string, std::string>& messages) {
  return json::Marshal(messages);
}

// The replaceable entry points declared in traces.h, defined once here
// rather than in every file that includes it.
std::function<Result<mo::TraceListResultV1>(const fs::path&, const TraceQuery&)> historyList =
    [](const fs::path&, const TraceQuery&) -> Result<mo::TraceListResultV1> {
  return Error(ErrHistoryNotSetUp);
};
std::function<Result<mo::TraceSearchResultV1>(const fs::path&, const TraceQuery&)> historySearch =
    [](const fs::path&, const TraceQuery&) -> Result<mo::TraceSearchResultV1> {
  return Error(ErrHistoryNotSetUp);
};
std::function<Result<std::optional<mo::TraceShowResultV1>>(const fs::path&, std::string_view,
                                                           const TraceQuery&)>
    historyShow = [](const fs::path&, std::string_view,
                     const TraceQuery&) -> Result<std::optional<mo::TraceShowResultV1>> {
  return Error(ErrHistoryNotSetUp);
};
std::function<Result<HistoryRawEvents>(const fs::path&, std::string_view)> historyTraceRawEvents =
    [](const fs::path&, std::string_view) -> Result<HistoryRawEvents> {
  return Error(ErrHistoryNotSetUp);
};

}  // namespace wispen::endpoint::dashboard
