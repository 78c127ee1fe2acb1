// Session correlation: the step table that evaluates each distinct step
// condition of the correlation rules of one scan at most once per event, and
// only where it can still matter, and the matching of a rule's steps within
// each session, in sequence or in any order, inside the rule's window.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "lib/errors/errors.h"
#include "pkg/morvellanobserve/event/event.h"
#include "pkg/morvellanobserve/threatrules/engine/env.h"

namespace wispen::morvellanobserve::threatrules {

class CompiledRule;
struct Finding;
struct RuleVerdict;

// Matching of one rule in one session. `holds_at` answers whether step s
// holds at position p (an index into the session's events); `time_at` gives
// the time of the event at p in nanoseconds since the epoch, if it has one.
// Returns the matched positions (step order for a sequence, ascending for
// any order), or nullopt.
//
// In any order, steps take distinct events where such an assignment exists.
// Otherwise, when `kinds` names each step's condition (equal numbers for
// steps of one condition), steps of different conditions may share one
// event, as one command that is both steps is; steps of one condition still
// take distinct events, and each position is listed once. An empty `kinds`
// allows no sharing. A sequence never shares an event between its steps.
std::optional<std::vector<size_t>> MatchSession(size_t steps, size_t length, bool any_order,
                                                int64_t window,
                                                const std::function<bool(size_t, size_t)>& holds_at,
                                                const std::function<std::optional<int64_t>(size_t)>& time_at,
                                                const std::vector<size_t>& kinds = {});

// An event's timestamp (RFC 3339, optional fraction, "Z" or an offset) in
// nanoseconds since the epoch; nullopt when empty or unreadable.
std::optional<int64_t> EventTime(const Event& event);

class StepTable {
 public:
  // A table for the correlation rules of `rules` (kept by reference), or
  // null when none is correlated.
  static std::unique_ptr<StepTable> New(const std::vector<CompiledRule>& rules);

  // Evaluates the columns that may matter on the next event, through the
  // scan's evaluation input of that event.
  void Fill(const Event& event, EventInput& input);
  // The session of every event filled whose evaluation could not be made
  // (no environment): nothing holds there.
  void Skip(const Event& event);

  // Whether any column can hold on an event of `action`.
  bool Reaches(std::string_view action) const;
  // Fill in two halves. Judge evaluates every column an event of `action`
  // can reach, whatever the session's state, through the event's input,
  // appending the columns that held (no error) or failed (the error); it
  // changes nothing and may run on several threads at once. Take then
  // fills the next event by those verdicts, in scan order, keeping only
  // the columns Fill would have evaluated: `session` is the event's
  // session id, `event` gives the event and is called only when a column
  // it keeps held or failed (a null event drops them).
  void Judge(std::string_view action, EventInput& input, std::vector<RuleVerdict>& out) const;
  void Take(const std::string& session, std::vector<RuleVerdict>&& verdicts,
            const std::function<std::shared_ptr<const Event>()>& event);

  // The findings of rule `rule` (its position in the scan's rules), at most
  // one per session in the order of the sessions' first events. A step that
  // failed where matching asked is reported once per event through
  // `on_failure` (event id, session id, error). `first`, when given, gets
  // each finding's session's first event index appended.
  std::vector<Finding> Findings(
      size_t rule,
      const std::function<void(const std::string&, const std::string&, const Error&)>& on_failure,
      std::vector<size_t>* first = nullptr);

 private:
  struct Column {
    const Matcher* match = nullptr;
    std::shared_ptr<const Matcher> owned;
    bool always = false;
    bool feeds = false;
    std::vector<size_t> after;
  };
  struct Session {
    std::vector<size_t> at;  // event indexes in scan order
    std::vector<bool> held;  // per column
  };
  // What is kept of an event some step held or failed on.
  struct Kept {
    std::shared_ptr<const Event> event;
    std::optional<int64_t> time;
  };

  bool Holds(size_t column, size_t event, const Error** err) const;
  size_t SessionFor(const Event& event);
  size_t SessionFor(const std::string& key);
  const std::vector<size_t>& CandidatesOf(std::string_view action) const;

  const std::vector<CompiledRule>* rules_ = nullptr;
  std::vector<Column> columns_;
  std::map<size_t, std::vector<size_t>> of_;  // rule position to its steps' columns
  std::map<std::string, std::vector<size_t>, std::less<>> by_action_;
  std::vector<size_t> any_action_;
  std::vector<std::vector<uint8_t>> answers_;  // per column, per event
  std::map<std::pair<size_t, size_t>, Error> failed_;
  std::unordered_map<std::string, size_t> session_index_;
  // The session of the event filled last: a log's lines come in runs of
  // one session, which then skip the hash lookup.
  std::string last_key_;
  size_t last_session_ = SIZE_MAX;
  std::vector<Session> sessions_;
  std::unordered_map<size_t, Kept> kept_;
  size_t filled_ = 0;
};

}  // namespace wispen::morvellanobserve::threatrules
