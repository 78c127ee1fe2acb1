// The record reader's views: newest-first events, the append-order walks,
// token records, one record by id and the oldest retained time.
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <unordered_map>

#include "internal/endpoint/dashboard/dashboard.h"
#include "internal/endpoint/dashboard/dashboard_detail.h"
#include "internal/tokens/tokens.h"
#include "lib/json/value.h"
#include "lib/linechunks/linechunks.h"
#include "pkg/morvellanobserve/fold/channel_fold.h"

namespace wispen::endpoint::dashboard {

namespace lr = logread;

namespace detail {

// The raw line (raw_event) stays the log's own; the decoded event carries
// the note.
void NoteChannels(EventRecord& r, const std::string& note) {
  if (note.empty()) return;
  r.event.raw[std::string(morvellanobserve::kChannelsRawKey)] = json::Value::String(note);
}

namespace {
constexpr uint64_t kIdleFoldUses = 32'768;
constexpr size_t kIdleFoldFewRows = 8;
std::atomic<uint64_t> idle_fold_uses{kIdleFoldUses};
std::atomic<size_t> idle_fold_few_rows{kIdleFoldFewRows};
}  // namespace

uint64_t IdleFoldUses() { return idle_fold_uses.load(std::memory_order_relaxed); }

size_t IdleFoldFewRows() { return idle_fold_few_rows.load(std::memory_order_relaxed); }

void SetIdleFoldUses(uint64_t uses, size_t few_rows) {
  idle_fold_uses.store(uses == 0 ? kIdleFoldUses : uses, std::memory_order_relaxed);
  idle_fold_few_rows.store(uses == 0 ? kIdleFoldFewRows : few_rows, std::memory_order_relaxed);
}

Error LostFoldError() {
  return errors::New("read back a view's folds from its temporary file: the view is read again at the next call");
}

int CompareTime(const Time& a, const Time& b) {
  if (a.unix_seconds != b.unix_seconds) return a.unix_seconds < b.unix_seconds ? -1 : 1;
  if (a.nanos != b.nanos) return a.nanos < b.nanos ? -1 : 1;
  return 0;
}

void WindowStart::Note(const EventRecord& r, const EventQuery& q) {
  if (q.since.IsZero() || r.parsed.IsZero() || CompareTime(r.parsed, q.since) < 0) return;
  if (!q.until.IsZero() && CompareTime(r.parsed, q.until) > 0) return;
  if (!any || CompareTime(r.parsed, earliest) < 0) earliest = r.parsed;
  any = true;
}

void WindowStart::Take(const WindowStart& other) {
  if (!other.any) return;
  if (!any || CompareTime(other.earliest, earliest) < 0) earliest = other.earliest;
  any = true;
}

bool WindowStart::MoveTo(EventQuery& q, const Time& since) const {
  if (CompareTime(since, q.since) == 0) return true;
  // A window without a start holds untimed records; one with an earlier
  // start than the pass's would need records it left out.
  if (q.since.IsZero() || since.IsZero() || CompareTime(since, q.since) < 0) return false;
  if (any && CompareTime(earliest, since) < 0) return false;
  q.since = since;
  return true;
}

std::optional<EventRecord> DecodeAnyEventLine(const lr::EventSource& source, const lr::Line& line,
                                              int64_t& malformed) {
  std::optional<EventRecord> out(std::in_place);
  if (!DecodeAnyEventLineInto(source, line, malformed, *out)) out.reset();
  return out;
}

bool DecodeAnyEventLineInto(const lr::EventSource& source, const lr::Line& line, int64_t& malformed,
                            EventRecord& out) {
  std::string_view text = lr::TrimLine(line.text);
  if (text.empty()) return false;
  if (!lr::DecodeEventInto(text, out.event)) {
    ++malformed;
    return false;
  }
  lr::NormalizeDashboardEvent(out.event);
  morvellanobserve::RelabelRuntimeNotices(out.event);
  out.id = source.LineID(line.number);
  out.line = line.number;
  lr::FillDerived(out);
  return true;
}

std::optional<EventRecord> DecodeEventLine(const lr::EventSource& source, const lr::Line& line, int64_t& malformed,
                                           const EventQuery& query, bool keep_raw, WindowStart* start) {
  auto r = DecodeAnyEventLine(source, line, malformed);
  if (!r) return std::nullopt;
  if (start != nullptr) start->Note(*r, query);
  if (!MatchesQuery(*r, query)) return std::nullopt;
  if (keep_raw) r->raw = std::string(lr::TrimLine(line.text));
  return r;
}

void LooseRecords::Note(const Time& at, uint32_t chunk) {
  // A chunk taken out and read again is noted anew, in its place.
  auto it = std::lower_bound(chunks.begin(), chunks.end(), chunk,
                             [](const At& a, uint32_t c) { return a.chunk < c; });
  if (it != chunks.end() && it->chunk == chunk) {
    if (CompareTime(at, it->earliest) < 0) it->earliest = at;
    return;
  }
  chunks.insert(it, At{chunk, at});
}

std::vector<uint32_t> LooseRecords::TakeBefore(const Time& since) {
  std::vector<uint32_t> out;
  std::vector<At> kept;
  for (const At& a : chunks) {
    if (CompareTime(a.earliest, since) < 0)
      out.push_back(a.chunk);
    else
      kept.push_back(a);
  }
  chunks = std::move(kept);
  return out;
}

WindowStart LooseRecords::Start() const {
  WindowStart w;
  for (const At& a : chunks)
    if (!w.any || CompareTime(a.earliest, w.earliest) < 0) {
      w.earliest = a.earliest;
      w.any = true;
    }
  return w;
}

uint32_t LineChunks::Of(uint32_t file, const lr::Line& line) {
  if (chunks.empty() || chunks.back().file != file || line.offset < chunks.back().from ||
      line.offset - chunks.back().from >= kBytes)
    chunks.push_back({file, line.offset, line.offset, line.number - 1, line.number});
  LineChunk& c = chunks.back();
  // Past a carriage return and the newline; a read of the range leaves
  // out what it finds after the last line.
  c.to = line.offset + line.text.size() + 2;
  c.last_number = line.number;
  return static_cast<uint32_t>(chunks.size() - 1);
}

bool LineChunks::ReadAgain(
    const std::vector<uint32_t>& which, const lr::TrackedFiles& marks,
    const std::function<void(uint32_t chunk, const lr::EventSource& source, const lr::Line& line)>& each) const {
  for (uint32_t c : which) {
    if (c >= chunks.size()) return false;
    const size_t at = marks.IndexOf(chunks[c].file);
    if (at == SIZE_MAX || at >= marks.opened.fds.size() || !marks.opened.fds[at]) return false;
  }
  for (uint32_t c : which) {
    const LineChunk& chunk = chunks[c];
    const size_t at = marks.IndexOf(chunk.file);
    const lr::EventSource& source = marks.opened.sources[at];
    auto st = lr::ReadLinesRange(
        marks.opened.fds[at].get(), source.path, chunk.from, chunk.to, chunk.first_number,
        [&](const lr::Line& line) -> Status {
          if (line.number <= chunk.last_number) each(c, source, line);
          return {};
        },
        nullptr);
    if (!st) return false;
  }
  return true;
}

namespace {
std::atomic<int> view_read_jobs{0};
std::atomic<size_t> view_read_batch_bytes{0};
}  // namespace

namespace {
std::atomic<int> foreground_reads{0};
std::mutex foreground_mu;
std::condition_variable foreground_done;
}  // namespace

ForegroundRead::ForegroundRead() { foreground_reads.fetch_add(1, std::memory_order_relaxed); }

ForegroundRead::~ForegroundRead() {
  std::lock_guard<std::mutex> lock(foreground_mu);
  if (foreground_reads.fetch_sub(1, std::memory_order_relaxed) == 1) foreground_done.notify_all();
}

int ForegroundReads() { return foreground_reads.load(std::memory_order_relaxed); }

void WaitForForegroundReads(const std::atomic<bool>* cancel) {
  auto cancelled = [&] { return cancel != nullptr && cancel->load(std::memory_order_relaxed); };
  std::unique_lock<std::mutex> lock(foreground_mu);
  // A cancel is not signalled: it is looked at every few milliseconds.
  while (foreground_reads.load(std::memory_order_relaxed) > 0 && !cancelled())
    foreground_done.wait_for(lock, std::chrono::milliseconds(20));
}

void YieldToOtherThreads() {
  // On Linux a priority set for a thread id holds for that thread alone.
  // Ten steps below what the thread has (never above it); a failure leaves
  // the thread as it was, which is harmless.
  const id_t self = static_cast<id_t>(::gettid());
  errno = 0;
  const int now = ::getpriority(PRIO_PROCESS, self);
  if (errno != 0) return;
  (void)::setpriority(PRIO_PROCESS, self, std::min(now + 10, 19));
}

int ViewReadJobs() {
  const int jobs = view_read_jobs.load(std::memory_order_relaxed);
  if (jobs > 0) return jobs;
  // Past a dozen threads the fold on the reading thread holds the read back.
  return std::min(linechunks::AvailableCores(), 12);
}

int ViewReportJobs() {
  const int jobs = view_read_jobs.load(std::memory_order_relaxed);
  return jobs > 0 ? jobs : linechunks::AvailableCores();
}

size_t ViewReadBatchBytes() {
  const size_t bytes = view_read_batch_bytes.load(std::memory_order_relaxed);
  // Small enough that what the threads decode is still in the shared cache
  // when the reading thread folds it.
  return bytes > 0 ? bytes : size_t{256} << 10;
}

void SetViewReadJobs(int jobs, size_t batch_bytes) {
  view_read_jobs.store(std::max(jobs, 0), std::memory_order_relaxed);
  view_read_batch_bytes.store(batch_bytes, std::memory_order_relaxed);
}

EventRecord RecordOf(const lr::EventSource& source, int64_t line, Event&& event) {
  EventRecord r;
  r.id = source.LineID(line);
  r.line = line;
  r.event = std::move(event);
  lr::FillDerived(r);
  return r;
}

Status ReadSourceLines(const lr::EventSource& source, const std::function<Status(const lr::Line&)>& each,
                       const std::function<void(int64_t)>& too_long) {
  if (source.path.empty()) return {};
  bool missing = false;
  auto fd = lr::OpenLogFile(source.path, missing);
  if (!fd) return fd.error();
  if (missing) return {};
  return lr::ReadLines(fd->get(), source.path, each, too_long);
}

Status ScanEventSource(const lr::EventSource& source, int64_t& malformed,
                       const std::function<void(EventRecord&&)>& each, const EventQuery& query,
                       bool keep_raw) {
  return ReadSourceLines(
      source,
      [&](const lr::Line& line) -> Status {
        if (auto r = DecodeEventLine(source, line, malformed, query, keep_raw)) each(std::move(*r));
        return {};
      },
      [&](int64_t) { ++malformed; });
}

}  // namespace detail

int64_t NormalizeLimit(int64_t limit) {
  if (limit < 1) return 500;
  if (limit > 2000) return 2000;
  return limit;
}

Result<EventResult> ReadEvents(const fs::path& log_path, EventQuery query) {
  return detail::ReadEventsKeeping(log_path, std::move(query), true);
}

Result<lr::WalkStats> StreamEventRecords(const fs::path& log_path, const std::function<Status(EventRecord&&)>& each) {
  return lr::StreamRecords(
      log_path, [&](EventRecord&& r, std::string_view, const lr::LinePlace&) { return each(std::move(r)); }, nullptr);
}

Result<lr::WalkStats> StreamEvents(const fs::path& log_path, const std::function<Status(Event&&)>& each) {
  return lr::StreamRecords(
      log_path, [&](EventRecord&& r, std::string_view, const lr::LinePlace&) { return each(std::move(r.event)); },
      nullptr);
}

Result<TokenEvents> ReadTokenEventsAppendOrder(const fs::path& log_path, EventQuery query) {
  return ReadTokenEventsAppendOrder(log_path, std::move(query), TokenReadOptions{});
}

namespace {

// What PrepareTokenRecord attaches to a record.
struct TokenFacts : lr::RecordFacts {
  tokens::PreparedUsage usage;
};

const tokens::PreparedUsage* preparedOf(const EventRecord& r) {
  const auto* facts = dynamic_cast<const TokenFacts*>(r.facts.get());
  return facts != nullptr ? &facts->usage : nullptr;
}

tokens::EventPlace placeOf(const EventRecord& r, const std::optional<int64_t>& file) {
  tokens::EventPlace p;
  p.at = r.parsed;
  p.sequence = r.event.sequence;
  lr::RecordID id = lr::ParseRecordID(r.id);
  if (!id.ok) id = {};
  // A higher archive number is an older file.
  p.file = file ? *file : -static_cast<int64_t>(id.archive);
  p.line = id.line;
  return p;
}

}  // namespace

void PrepareTokenRecord(EventRecord& record) {
  lr::FillDerived(record);
  auto facts = std::make_shared<TokenFacts>();
  // FillDerived read the event's time as the report reads it.
  facts->usage = tokens::PrepareUsage(record.event, record.parsed);
  record.facts = std::move(facts);
}

void TokenPass::Offer(EventRecord&& r, const EventQuery& query, const TokenReadOptions& options,
                      const TokenVisitor& visit) {
  if (!r.has_parsed) lr::FillDerived(r);
  if (!OfferKept(r, query, options, visit)) return;
  const tokens::EventPlace place = placeOf(r, file);
  if (options.slim) options.slim(r.event);
  if (visit.matched) visit.matched(std::move(r.event), place, preparedOf(r));
}

void TokenPass::Offer(const EventRecord& r, const EventQuery& query, const TokenReadOptions& options,
                      const TokenVisitor& visit) {
  if (!OfferKept(r, query, options, visit)) return;
  Event e = r.event;
  if (options.slim) options.slim(e);
  if (visit.matched) visit.matched(std::move(e), placeOf(r, file), preparedOf(r));
}

namespace {

// What Prepare decides of `r`; the slim event of a kept record is what
// `event` gives (a copy of the record's event, or the event itself).
template <class EventOf>
TokenPass::Prepared PrepareRecord(const EventRecord& r, const EventQuery& query, const TokenReadOptions& options,
                                  EventOf event) {
  TokenPass::Prepared out;
  if (!MatchesQuery(r, query)) return out;
  if (options.keep && !options.keep(r.event)) {
    out.decided = TokenPass::Decided::kDropped;
    return out;
  }
  out.decided = TokenPass::Decided::kKept;
  out.slim = event();
  if (options.slim) options.slim(*out.slim);
  return out;
}

}  // namespace

// Fills what `prepared` holds of the record's place and facts.
void NotePlaceAndFacts(const EventRecord& r, TokenPass::Prepared& prepared) {
  const tokens::EventPlace p = placeOf(r, std::nullopt);
  prepared.place = p;
  prepared.archive = -p.file;
  prepared.usage = preparedOf(r);
}

TokenPass::Prepared TokenPass::Prepare(const EventRecord& r, const EventQuery& query,
                                      const TokenReadOptions& options) {
  Prepared out = PrepareRecord(r, query, options, [&] { return r.event; });
  NotePlaceAndFacts(r, out);
  return out;
}

tokens::EventPlace TokenPass::PlaceOf(const Prepared& prepared) const {
  tokens::EventPlace p = prepared.place;
  p.file = file ? *file : -prepared.archive;
  return p;
}

TokenPass::Prepared TokenPass::PrepareOnce(EventRecord& r, const EventQuery& query, const TokenReadOptions& options) {
  // A session context or a live capture's record is read again when it is
  // offered (its copy may become the context or live start): those are
  // prepared as Prepare does.
  const tokens::PreparedUsage* usage = preparedOf(r);
  if (usage == nullptr || usage->live || r.event.event.action == "session.context") return Prepare(r, query, options);
  // The place is the record's before its event is taken.
  const tokens::EventPlace place = placeOf(r, std::nullopt);
  Prepared out = PrepareRecord(r, query, options, [&] {
    Event taken = std::move(r.event);
    r.event = Event();
    return taken;
  });
  out.taken = out.decided == Decided::kKept;
  out.place = place;
  out.archive = -place.file;
  out.usage = usage;
  return out;
}

void TokenPass::Offer(const EventRecord& r, Prepared& prepared, const TokenReadOptions& options,
                      const TokenVisitor& visit) {
  const tokens::EventPlace place = PlaceOf(prepared);
  NoteContextAndLive(r, place, prepared.usage, options, visit);
  if (prepared.decided == Decided::kDropped && options.dropped) options.dropped(r.event);
  if (prepared.decided != Decided::kKept || !visit.matched) return;
  // The slim copy is handed over where it is, so that it is freed with the
  // rest of the decoded record, on the thread that made it.
  if (prepared.slim && !prepared.handed) {
    prepared.handed = true;
    visit.matched(std::move(*prepared.slim), place, prepared.usage);
    return;
  }
  if (prepared.taken) return;  // a record PrepareOnce made is offered once
  Event e = r.event;  // handed over once already: a copy
  if (options.slim) options.slim(e);
  visit.matched(std::move(e), place, prepared.usage);
}

bool TokenPass::OfferKept(const EventRecord& r, const EventQuery& query, const TokenReadOptions& options,
                          const TokenVisitor& visit) {
  NoteContextAndLive(r, placeOf(r, file), preparedOf(r), options, visit);
  if (!MatchesQuery(r, query)) return false;
  if (options.keep && !options.keep(r.event)) {
    if (options.dropped) options.dropped(r.event);
    return false;
  }
  return true;
}

void TokenPass::NoteContextAndLive(const EventRecord& r, const tokens::EventPlace& place,
                                   const tokens::PreparedUsage* prepared, const TokenReadOptions& options,
                                   const TokenVisitor& visit) {
  auto slim = [&](Event& e) {
    if (options.slim) options.slim(e);
  };
  if (r.event.event.action == "session.context") {
    Event context = r.event;
    slim(context);
    if (visit.context) visit.context(std::move(context), place);
  } else {
    tokens::LiveCapture own;
    const tokens::LiveCapture* found = nullptr;
    if (prepared != nullptr) {
      if (prepared->live) found = &prepared->capture;
    } else if (tokens::LiveCaptureKey(r.event, own)) {
      found = &own;
    }
    if (found != nullptr) {
      const tokens::LiveCapture& cap = *found;
      auto it = live.find(cap.key);
      if (it == live.end()) {
        it = live.emplace(cap.key, LiveStart{cap.at, place, place, r.event}).first;
        slim(it->second.start);
      } else {
        LiveStart& s = it->second;
        if (tokens::PlaceBefore(place, s.first)) s.first = place;
        int c = detail::CompareTime(cap.at, s.at);
        if (c < 0 || (c == 0 && tokens::PlaceBefore(place, s.startPlace))) {
          s.at = cap.at;
          s.startPlace = place;
          s.start = r.event;
          slim(s.start);
        }
      }
    }
  }
}

std::vector<Event> TokenPass::Starts(bool consume) {
  std::vector<LiveStart*> starts;
  for (auto& [key, s] : live) starts.push_back(&s);
  std::stable_sort(starts.begin(), starts.end(),
                   [](const LiveStart* a, const LiveStart* b) { return tokens::PlaceBefore(a->first, b->first); });
  std::vector<Event> out;
  out.reserve(starts.size());
  for (LiveStart* s : starts) out.push_back(consume ? std::move(s->start) : s->start);
  return out;
}


Result<std::vector<Event>> StreamTokenEvents(const fs::path& log_path, EventQuery query,
                                             const TokenReadOptions& options, const TokenVisitor& visit) {
  auto st = ResolveSessionState(log_path, query);
  if (!st) return st.error();
  TokenPass pass;
  auto walked = StreamEventRecords(log_path, [&](EventRecord&& r) -> Status {
    pass.Offer(std::move(r), query, options, visit);
    return {};
  });
  if (!walked) return walked.error();
  return pass.Starts(true);
}

Status StreamTokenReport(const fs::path& log_path, EventQuery query, const TokenReadOptions& options,
                         tokens::ReportBuilder& builder) {
  TokenVisitor visit;
  visit.matched = [&](Event&& e, const tokens::EventPlace& p, const tokens::PreparedUsage* prepared) {
    if (prepared != nullptr)
      builder.Add(e, p, *prepared);
    else
      builder.Add(e, p);
  };
  visit.context = [&](Event&& e, const tokens::EventPlace& p) { builder.AddContext(e, p); };
  auto starts = StreamTokenEvents(log_path, std::move(query), options, visit);
  if (!starts) return starts.error();
  // The live starts follow the context records, in their own order.
  for (size_t i = 0; i < starts->size(); ++i) {
    tokens::EventPlace place;
    place.line = static_cast<int64_t>(i);
    builder.AddContext((*starts)[i], place);
  }
  return {};
}

Result<TokenEvents> ReadTokenEventsAppendOrder(const fs::path& log_path, EventQuery query,
                                               const TokenReadOptions& options) {
  using Placed = std::pair<tokens::EventPlace, Event>;
  std::vector<Placed> matched, context;
  TokenVisitor visit;
  visit.matched = [&](Event&& e, const tokens::EventPlace& p, const tokens::PreparedUsage*) {
    matched.emplace_back(p, std::move(e));
  };
  visit.context = [&](Event&& e, const tokens::EventPlace& p) { context.emplace_back(p, std::move(e)); };
  auto starts = StreamTokenEvents(log_path, std::move(query), options, visit);
  if (!starts) return starts.error();
  auto before = [](const Placed& a, const Placed& b) { return tokens::PlaceBefore(a.first, b.first); };
  std::stable_sort(matched.begin(), matched.end(), before);
  std::stable_sort(context.begin(), context.end(), before);
  TokenEvents out;
  out.matched.reserve(matched.size());
  for (auto& [p, e] : matched) out.matched.push_back(std::move(e));
  matched = {};
  out.context.reserve(context.size() + starts->size());
  for (auto& [p, e] : context) out.context.push_back(std::move(e));
  for (Event& e : *starts) out.context.push_back(std::move(e));
  return out;
}

Result<std::optional<EventRecord>> FindEvent(const fs::path& log_path, std::string_view id) {
  auto rid = lr::ParseRecordID(id);
  if (!rid.ok) return std::optional<EventRecord>();
  auto sources = lr::EventSources(log_path);
  const lr::EventSource* source = nullptr;
  for (const auto& s : sources)
    if (s.archive == rid.archive) source = &s;
  if (source == nullptr || source->path.empty()) return std::optional<EventRecord>();
  bool missing = false;
  auto fd = lr::OpenLogFile(source->path, missing);
  if (!fd) return fd.error();
  if (missing) return std::optional<EventRecord>();
  static constexpr errors::Sentinel kFound{"found"};
  std::optional<std::string> target;
  auto st = lr::ReadLines(
      fd->get(), source->path,
      [&](const lr::Line& line) -> Status {
        if (line.number != rid.line) return {};
        target = std::string(lr::TrimLine(line.text));
        return Error::FromErrno(0, "found", &kFound);
      },
      [&](int64_t number) {
        if (number == rid.line) target = std::string();
      });
  if (!st && !errors::Is(st.error(), kFound)) return st.error();
  if (!target || target->empty()) return std::optional<EventRecord>();
  auto ev = morvellanobserve::UnmarshalEvent(*target);
  if (!ev) return std::optional<EventRecord>();
  lr::NormalizeDashboardEvent(*ev);
  EventRecord r;
  r.id = source->LineID(rid.line);
  r.line = rid.line;
  r.event = std::move(*ev);
  r.raw = std::move(*target);
  lr::FillDerived(r);
  return std::optional<EventRecord>(std::move(r));
}

Result<std::optional<Time>> OldestRetained(const fs::path& log_path) {
  auto sources = lr::EventSources(log_path);
  static constexpr errors::Sentinel kFound{"found"};
  for (size_t k = sources.size(); k-- > 0;) {
    const auto& s = sources[k];
    if (s.path.empty()) continue;
    bool missing = false;
    auto fd = lr::OpenLogFile(s.path, missing);
    if (!fd) return fd.error();
    if (missing) continue;
    std::optional<Time> found;
    auto st = lr::ReadLines(
        fd->get(), s.path,
        [&](const lr::Line& line) -> Status {
          auto raw = json::MemberRaw(line.text, "timestamp");
          if (!raw || !*raw) return {};
          auto v = json::Parse(**raw);
          if (!v || !v->is_string()) return {};
          auto t = morvellanobserve::ParseTimestamp(v->text());
          if (!t || t->IsZero()) return {};
          found = *t;
          return Error::FromErrno(0, "found", &kFound);
        },
        nullptr);
    if (!st && !errors::Is(st.error(), kFound)) return st.error();
    if (found) return found;
  }
  return std::optional<Time>();
}

}  // namespace wispen::endpoint::dashboard
