// Compiled rules and their evaluation over a list of events: the action
// index that sends an event only to the conditions that can match it,
// findings and evaluation failures (which never stop a scan), and the
// orderings of events and findings.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/errors/errors.h"
#include "lib/json/writer.h"
#include "pkg/morvellanobserve/event/event.h"
#include "pkg/morvellanobserve/threatrules/engine/env.h"
#include "pkg/morvellanobserve/threatrules/rule.h"

namespace wispen::morvellanobserve::threatrules {

// How rule expressions see an event during a scan. Replaceable; the default
// is the event record adapter over a copy of the event.
std::shared_ptr<const HostRecord> DefaultScanEventRecord(const Event& event);
extern std::function<std::shared_ptr<const HostRecord>(const Event&)> ScanEventRecord;

class CompiledRule {
 public:
  const Rule& rule() const { return *rule_; }
  std::shared_ptr<const Rule> shared_rule() const { return rule_; }
  bool correlated() const { return !steps_.empty(); }
  const std::shared_ptr<const Matcher>& match() const { return match_; }
  const std::vector<std::shared_ptr<const Matcher>>& steps() const { return steps_; }
  int64_t window() const { return window_; }
  bool any_order() const { return any_order_; }
  bool derived() const { return derived_; }
  // One checked tree for a single-event rule, else the steps' trees.
  std::vector<std::shared_ptr<const cel::CheckedAst>> CheckedExpressions() const;
  // "match" or "no_match" of this rule alone on `events` as given; the first
  // failure's error when nothing matched and something failed.
  Result<std::string> Evaluate(const std::vector<Event>& events) const;

 private:
  friend Result<CompiledRule> Compile(std::shared_ptr<Rule> rule);
  std::shared_ptr<const Rule> rule_;
  std::shared_ptr<const Matcher> match_;
  std::vector<std::shared_ptr<const Matcher>> steps_;
  int64_t window_ = 0;
  bool any_order_ = false;
  bool derived_ = false;
};

// Validates the rule first when it is not marked validated. Errors:
// "match: %w", "correlation.steps[%d] (%s): %w", "correlation.window: %w".
Result<CompiledRule> Compile(std::shared_ptr<Rule> rule);

struct Finding {
  std::string rule_id;
  std::string title;
  std::string severity;
  std::string posture;
  std::string session_id;
  std::string reason;
  std::vector<Event> events;
};

struct ScanFailure {
  std::string rule_id;
  std::string event_id;
  std::string session_id;
  Error err;
};

struct RuleFailures {
  std::string rule_id;
  int64_t events = 0;
  ScanFailure first;
};

struct ScanOutput {
  std::vector<Finding> findings;
  std::vector<ScanFailure> failures;
  // By finding: the 0-based number of the Add call whose event it was
  // found on; a correlation's, its session's first event's. A scan over
  // part of the events (some sessions) places its findings among a whole
  // scan's by these.
  std::vector<size_t> at;
};

class StepTable;

// What the rules make of one event on its own: the single-event rules that
// matched or failed on it and the correlation step conditions that held or
// failed there (every condition the event's action can reach, whatever the
// session's state; Scanner::Take keeps those the state asks for). Made on
// any thread by Scanner::Judge.
struct RuleVerdict {
  uint32_t at = 0;           // a single-event rule's condition, or a step column
  std::optional<Error> err;  // set: the evaluation failed; else it matched
};
struct EventVerdicts {
  std::vector<RuleVerdict> singles;
  std::vector<RuleVerdict> steps;
  // Nothing matched or failed: Take needs no more of the event than its
  // session.
  bool empty() const { return singles.empty() && steps.empty(); }
};

// Scan one event at a time: Add each event in scan order, then Finish. The
// same results as Scan over the whole list, holding only the events a
// correlation step held or failed on.
//
// Add may also be split in two: Judge, which needs no other event and may
// run on several threads at once, and Take, in scan order; Judge then Take
// on every event gives what Add on every event gives.
class Scanner {
 public:
  explicit Scanner(const std::vector<CompiledRule>& rules);
  ~Scanner();
  void Add(const Event& event);
  ScanOutput Finish();

  // Whether Judge can serve: false when the shared environment failed to
  // build (Add then records the failure on each event).
  bool CanJudge() const;
  // The verdicts of the rules on `event` alone. Thread-safe; the event is
  // consumed (the rules read it in place rather than from a copy).
  EventVerdicts Judge(Event&& event) const;
  // Whether some rule reads an event of this (normalised) action: false
  // means Judge gives no verdicts on it without reading any other member,
  // so a reader may leave the rest of such an event undecoded.
  bool Reaches(std::string_view action) const;
  // Takes the next event of the scan by its verdicts: `session` is the
  // event's session id ("" for none), `event` gives the event itself and is
  // called only when the verdicts are not empty.
  void Take(const std::string& session, EventVerdicts&& verdicts,
            const std::function<std::shared_ptr<const Event>()>& event);

 private:
  struct Index;
  const std::vector<CompiledRule>& rules_;
  std::vector<size_t> single_;
  std::vector<const Matcher*> conds_;
  std::shared_ptr<Index> index_;
  bool any_correlated_ = false;
  std::vector<std::vector<Finding>> per_rule_;
  std::vector<std::vector<size_t>> per_rule_at_;  // ScanOutput::at of per_rule_
  size_t added_ = 0;                              // Add calls so far
  std::vector<std::vector<ScanFailure>> corr_failures_;
  std::unique_ptr<StepTable> steps_;
  ScanOutput out_;
};

// Runs every rule over the events in list order. Findings come grouped by
// rule in the rules' order; an evaluation error becomes a ScanFailure of that
// rule and event and never stops the scan.
ScanOutput Scan(const std::vector<CompiledRule>& rules, const std::vector<Event>& events);

// Orders events by timestamp instant (an unreadable or empty one takes the
// nearest earlier readable one's), then absent sequence first, then
// sequence, then input position.
void SortEvents(std::vector<Event>& events);
// The order SortEvents uses, for callers that hold events in another form:
// `at` is the event's instant, or the nearest earlier readable one's.
struct EventKey {
  Time at;
  uint64_t seq = 0;
  size_t idx = 0;
};
bool EventKeyLess(const EventKey& a, const EventKey& b);
// Stable: higher severity first, then rule id byte-wise.
void SortFindings(std::vector<Finding>& findings);
std::vector<RuleFailures> FailuresByRule(const std::vector<ScanFailure>& failures);

// "info" 0 .. "critical" 4; anything else 0.
int SeverityRank(std::string_view severity);
std::vector<Finding> FilterBySeverity(const std::vector<Finding>& findings, int min_rank);
int64_t CountAtOrAbove(const std::vector<Finding>& findings, int rank);

// The finding as a JSON object (keys in declared order, events in full).
void WriteFinding(json::Writer& w, const Finding& f);

// One condition on one event (a copy of it): whether it matched, or the error.
Result<bool> EvalAlone(const Matcher& m, const Event& event);

}  // namespace wispen::morvellanobserve::threatrules
