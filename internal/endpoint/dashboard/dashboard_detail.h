// Private helpers of the dashboard's read side, shared by its files and
// its tests.
#pragma once

#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "internal/endpoint/dashboard/dashboard.h"
#include "internal/tokens/tokens.h"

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
};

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

 private:
  // Where a value came from: enough of a record for RecordBefore.
  struct Key {
    EventRecord at;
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
  void Offer(EventRecord&& r, const EventQuery& query, const TokenReadOptions& options, const TokenVisitor& visit);
  // The live starts in the order of each key's earliest record; `consume`
  // moves them out.
  std::vector<Event> Starts(bool consume);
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
