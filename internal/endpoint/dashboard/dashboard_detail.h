// Private helpers of the dashboard's read side, shared by its files and
// its tests.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/endpoint/dashboard/dashboard.h"
#include "internal/tokens/tokens.h"
#include "pkg/morvellanobserve/channel_fold.h"

namespace wispen::endpoint::dashboard::detail {

// The record of a decoded line: its identifier, line number and derived
// fields filled.
EventRecord RecordOf(const logread::EventSource& source, int64_t line, Event&& event);
// ReadLines over one source; a missing file (or an empty path) reads
// nothing.
Status ReadSourceLines(const logread::EventSource& source, const std::function<Status(const logread::Line&)>& each,
                       const std::function<void(int64_t)>& too_long);

// Reads one source in the full form: every decoded, normalised record that
// matches the query goes to `each`; undecodable and over-long lines add to
// `malformed`. A missing file gives nothing.
Status ScanEventSource(const logread::EventSource& source, int64_t& malformed,
                       const std::function<void(EventRecord&&)>& each, const EventQuery& query,
                       bool keep_raw = true);

// One line of `source` in the full form: its decoded, normalised record
// when it matches the query; nothing for a blank line, and nothing but a
// count in `malformed` for an undecodable one.
// With `start`, a record whose time lies in the query's window is noted
// there whatever the query's other filters.
struct WindowStart;
std::optional<EventRecord> DecodeEventLine(const logread::EventSource& source, const logread::Line& line,
                                           int64_t& malformed, const EventQuery& query, bool keep_raw,
                                           WindowStart* start = nullptr);

// The earliest time of the records a pass with a window's start admitted
// by their time alone: while it is no earlier than a later start, moving
// the window's start there leaves out no record the pass holds, so the pass
// answers the later window as a read of it would.
struct WindowStart {
  bool any = false;
  Time earliest;
  // Notes `r` when its time lies within the window of `q` (which has a start).
  void Note(const EventRecord& r, const EventQuery& q);
  // Moves the start of `q` to `since` (zero: no start) when that leaves out
  // no record noted: true; false when the pass must start over.
  bool MoveTo(EventQuery& q, const Time& since) const;
  // Notes what `other` noted.
  void Take(const WindowStart& other);
};

// Passes over the log kept one per file they began with, the files followed
// by their identity (logread::ReadTracked): the pass that began with the
// oldest file answers; when that file rotates away its pass goes, and the
// next one, which read every newer file, answers as a read of the files
// left does. A file's pass begins with its first line, and each line goes
// to every pass begun at or before its file. A pass folds the records in
// append order into what it counts, so each is exact by itself; the cost is
// each file's share of the aggregates once per pass that reads it.
template <class Pass>
struct FilePasses {
  logread::TrackedFiles marks;
  std::map<uint32_t, Pass> by_file;    // by the id of the file the pass began with
  std::map<uint32_t, int> archive_of;  // by file id: its archive number at the last read
  bool kept = false;                   // false: the next read starts over
  uint32_t reading = 0;                // while a read calls its visitor: the id of the line's file
  void Reset() {
    by_file.clear();
    archive_of.clear();
    kept = false;
    marks.valid = false;
  }
  // The answering pass; null when no file had a line.
  Pass* Answering() { return by_file.empty() ? nullptr : &by_file.begin()->second; }
};

// What ReadFilePasses calls.
template <class Pass>
struct FilePassVisitor {
  std::function<Pass()> fresh;
  // A whole line, for each of `passes`.
  std::function<void(const logread::EventSource&, const logread::Line&, const std::vector<Pass*>& passes)> line;
  std::function<void(const std::vector<Pass*>& passes)> too_long;
  // After a rotation moved every file's archive number up by `by`: moves
  // the record identifiers the pass holds, or false when the pass cannot
  // go on (its query reads the identifiers).
  std::function<bool(Pass&, int by)> move;
};

// Reads into `fp` what the log gained (everything when nothing is kept, or
// when the files moved unevenly or a pass could not follow them). The live
// log's unfinished last line is left to the caller, as ReadTracked does.
template <class Pass>
Result<logread::TrackedResult> ReadFilePasses(const fs::path& log_path, FilePasses<Pass>& fp,
                                              const FilePassVisitor<Pass>& visit, bool& resumed) {
  resumed = false;
  for (int attempt = 0;; ++attempt) {
    if (!fp.kept) fp.Reset();
    bool again = false;
    std::vector<Pass*> open;  // the passes the lines of file `current` go to
    uint32_t current = UINT32_MAX;
    auto passes_for = [&](uint32_t id) -> const std::vector<Pass*>& {
      if (id != current) {
        current = id;
        open.clear();
        for (auto& [start, p] : fp.by_file)
          if (start <= id) open.push_back(&p);
        if (!fp.by_file.contains(id)) open.push_back(&fp.by_file.emplace(id, visit.fresh()).first->second);
      }
      return open;
    };
    logread::TrackedVisitor tv;
    tv.restart = [&] {
      fp.by_file.clear();
      current = UINT32_MAX;
    };
    tv.dropped = [&](uint32_t id) {
      fp.by_file.erase(id);
      current = UINT32_MAX;
    };
    tv.placed = [&](const std::vector<std::pair<uint32_t, int>>& files) {
      int by = 0;
      bool seen = false;
      for (const auto& [id, archive] : files) {
        auto it = fp.archive_of.find(id);
        if (it == fp.archive_of.end()) continue;
        if (seen && archive - it->second != by) again = true;
        by = archive - it->second;
        seen = true;
      }
      if (again || by == 0) return;
      for (auto& [id, p] : fp.by_file)
        if (!visit.move(p, by)) again = true;
    };
    tv.line = [&](uint32_t id, const logread::EventSource& source, const logread::Line& line) -> Status {
      fp.reading = id;
      visit.line(source, line, passes_for(id));
      return {};
    };
    tv.too_long = [&](uint32_t id, const logread::EventSource&, int64_t) { visit.too_long(passes_for(id)); };
    auto read = logread::ReadTracked(log_path, fp.marks, tv);
    if (!read) {
      fp.Reset();
      return read.error();
    }
    if (again && attempt == 0) {
      fp.Reset();
      continue;
    }
    fp.kept = true;
    fp.archive_of.clear();
    for (size_t i = 0; i < fp.marks.files.size() && i < fp.marks.opened.sources.size(); ++i)
      fp.archive_of[fp.marks.files[i].id] = fp.marks.opened.sources[i].archive;
    resumed = read->resumed && attempt == 0;
    return read;
  }
}

// Decodes a line once for every pass of `passes`: each counts it as
// malformed or notes its time, and is offered the record when it matches
// `query` (a pass's Offer takes a record it may copy, and its channel-fold
// facts, worked out once).
template <class Pass>
void OfferLine(const logread::EventSource& source, const logread::Line& line, const EventQuery& query,
               bool keep_raw, const std::vector<Pass*>& passes) {
  int64_t malformed = 0;
  WindowStart noted;
  auto r = DecodeEventLine(source, line, malformed, query, keep_raw, &noted);
  morvellanobserve::ChannelFoldFacts facts;
  if (r) facts = morvellanobserve::ChannelFoldFactsOf(r->event);
  for (Pass* p : passes) {
    p->malformed += malformed;
    p->start.Take(noted);
    if (r) p->Offer(std::as_const(*r), facts);
  }
}

// Moves the window's start of the passes' query to `since`, or drops them
// when that would leave out a record one holds.
template <class Pass>
void MoveFilePassesStart(EventQuery& query, FilePasses<Pass>& fp, const Time& since) {
  bool ok = fp.kept;
  for (auto& [id, p] : fp.by_file) {
    EventQuery q = query;
    ok = ok && p.start.MoveTo(q, since);
  }
  query.since = since;
  if (!ok) fp.Reset();
}

// ReadEvents; without `keep_raw` the records carry no raw line, for
// callers that never read it.
Result<EventResult> ReadEventsKeeping(const fs::path& log_path, EventQuery query, bool keep_raw);

// Predicates over events shared by the session views.
std::string NormalizeComparisonValue(std::string_view text);
std::string NormalizedLifecycleValue(std::string_view text);
bool IsLifecycleSessionEvent(const Event& e);
bool IsInternalSessionEvent(const Event& e);
bool IsPromptEvent(const Event& e);
std::string NormalizedSessionUser(const Event& e);
// The raw map's value as text: a string as is, other values in their JSON
// form; empty when absent.
std::string RawString(const Event& e, std::string_view key);
// False when a is zero; else true when b is zero or a is earlier.
bool EventComesBefore(const Time& a, const Time& b);

std::string PromptText(const Event& e);
// An assistant message's own (redacted) text, else the record's summary line.
std::string MessageText(const Event& e);
std::string SessionArtifact(const Event& e);

// Whether a session that was shared has changed since.
struct ShareActivity {
  std::set<std::string> share_calls;
  std::set<std::string> share_prompts;
  bool share_call_pending = false;
  bool quiet_since_share = false;
  // Updates the tracking; true when the event counts as session activity.
  bool Counts(const Event& e);
};

bool IsShareCallEvent(const Event& e);
bool IsWispenShareCommand(std::string_view line);
bool IsWispenExecutable(std::string_view word);
bool IsAssistantOutput(const Event& e);
bool IsPayloadlessTurnEnd(const Event& e);
// A copy holding only what the sharing decisions read.
EventRecord ShareRelevantRecord(const EventRecord& r);

// Folds one session's records, in record order, into its row.
class SessionAccumulator {
 public:
  explicit SessionAccumulator(std::string id) { record_.id = std::move(id); }
  void Add(const EventRecord& r);
  void NoteSharing(const EventRecord& r);
  void Finish();
  SessionRecord& record() { return record_; }

 private:
  SessionRecord record_;
  Time first_, last_, last_activity_, last_shared_;
  bool have_first_ = false, have_last_ = false, have_activity_ = false, have_shared_ = false;
  ShareActivity share_;
};

int CompareTime(const Time& a, const Time& b);

// Sets the decoded event's raw "channels" to `note` when it is not empty
// (the record's raw line stays as the log holds it).
void NoteChannels(EventRecord& r, const std::string& note);

// A whole number with an optional sign; 0 when empty or not a number; beyond
// 64 bits the nearest bound.
int64_t ParseWhole(std::string_view s);

// The session list's fold of one session without its sharing part (the
// list takes sharing from the classification), fed in any order: every
// "first" and "latest" of the record-order fold is the least or greatest
// record by append order, so the row equals SessionAccumulator's over the
// same records in record order while no record is held.
class SessionFold {
 public:
  explicit SessionFold(std::string id) { row_.id = std::move(id); }
  void Add(const EventRecord& r);
  // Takes back what Add counted of a record whose action a richer record
  // of another channel now stands for (its category and review mark).
  void Retract(std::string_view category, bool review);
  SessionRecord& row() { return row_; }
  const SessionRecord& row() const { return row_; }
  // The log rotated `by` times since the records were read.
  void MoveArchives(int by);

 private:
  // Where a value came from: enough of a record for RecordBefore.
  struct Key {
    logread::RecordOrder at;
    bool set = false;
  };
  static void Note(Key& key, const EventRecord& r);
  void First(std::string& field, Key& key, const std::string& value, const EventRecord& r);
  SessionRecord row_;
  Key harness_, model_, repository_, branch_, working_directory_, prompt_, first_, last_;
};

// What the session states read of one session.
struct SessionStateStats {
  bool has_visible_activity = false;
  std::string prompt;
  Time prompt_at;
  std::string harness;
  Time harness_at;
  std::string repository;
  Time repository_at;
  std::string user;
  Time user_at;
};

// The session-state pass fed line by line: each session's state facts
// within `window` (its since and until) and, for the sessions in `shared`,
// what the sharing state reads of every record.
struct SessionStates {
  EventQuery window;
  std::set<std::string> shared;
  std::map<std::string, SessionStateStats> stats;
  std::map<std::string, std::vector<EventRecord>> shared_records;
  // Adds one line; true when it records a share of a session not in
  // `shared` (whose earlier records were not kept).
  [[nodiscard]] bool AddLine(const logread::EventSource& source, const logread::Line& line);
  // AddLine in two halves, for a line several passes read: the record a
  // line gives (none for a line without a session), and whether its action
  // is a share; then what one pass adds of it.
  struct Line {
    EventRecord record;
    bool share = false;
  };
  static std::optional<Line> Decode(const logread::EventSource& source, const logread::Line& line);
  [[nodiscard]] bool Add(const Line& line);
  // The log rotated `by` times since the records were read.
  void MoveArchives(int by);
  // The states, and with `with_sharing` the sharing of the shared sessions.
  Classified Classify(bool with_sharing);
};

// The token reader's pass over records in append order: the session
// context records and the matched events go to the visitor as they come;
// the first live record of every live key is kept.
struct TokenPass {
  struct LiveStart {
    Time at;
    tokens::EventPlace first, startPlace;
    Event start;
  };
  std::map<std::string, LiveStart> live;
  // The order of the file the next records come from, for a pass that goes
  // on across rotations (the tracked files' ids: older files lower); unset,
  // a record's archive number gives it.
  std::optional<int64_t> file;
  void Offer(EventRecord&& r, const EventQuery& query, const TokenReadOptions& options, const TokenVisitor& visit);
  // The same for a record several passes read: it is copied only as far as
  // it is handed over.
  void Offer(const EventRecord& r, const EventQuery& query, const TokenReadOptions& options,
             const TokenVisitor& visit);
  // The live starts in the order of each key's earliest record; `consume`
  // moves them out.
  std::vector<Event> Starts(bool consume);

 private:
  // Hands over the context and live start a record gives; true when it
  // is one the report is over.
  bool OfferKept(const EventRecord& r, const EventQuery& query, const TokenReadOptions& options,
                 const TokenVisitor& visit);
};

// The summary's counters, fed one record at a time.
class SummaryBuilder {
 public:
  // What one record adds to the counters, its texts held once in the
  // builder's pool so that a fact costs a few words.
  struct Facts {
    const std::string *action = nullptr, *harness = nullptr, *severity = nullptr,
                      *category = nullptr, *decision = nullptr, *mcp = nullptr,
                      *repository = nullptr, *model = nullptr;
    bool prompt = false, tool = false, command = false, file = false, mcp_event = false,
         approval = false, review = false, failed = false, denied = false, blocked = false;
  };
  // `newest_first_ties`: among records of the same latest time, the one that
  // is newest in append order wins (for records fed in reading order);
  // otherwise the first one fed wins.
  explicit SummaryBuilder(bool newest_first_ties) : newest_first_ties_(newest_first_ties) {}
  // Counts the record; returns what it counted.
  Facts Add(const EventRecord& r);
  // Takes back what Add counted (a record another channel's richer record
  // now stands for); the latest time and the session set stay.
  void Retract(const Facts& facts);
  // The counters so far; the builder can go on counting.
  Summary Finish(int64_t total, int64_t malformed) const;
  // The log rotated `by` times since the records were read: the record
  // identifiers held name the archives they are in now.
  void MoveArchives(int by) { latest_.id = logread::MoveRecordID(latest_.id, by); }

 private:
  const std::string* Intern(const std::string& text);
  void Apply(const Facts& f, int64_t delta);
  std::set<std::string> pool_;
  bool newest_first_ties_;
  Summary s_;
  bool have_latest_ = false;
  EventRecord latest_;  // id, sequence and time of the holder of last_event_time
  std::set<std::string> sessions_;
};

}  // namespace wispen::endpoint::dashboard::detail
