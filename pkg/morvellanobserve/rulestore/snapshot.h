// Verdict snapshots: what a rule pack says about a fixed set of events (on
// which events each single-event rule and each correlation step holds or
// fails, and what each correlation rule finds over each list of events), and
// the comparison of two snapshots. Events and lists are identified by
// digests of their content, so snapshots of different builds compare.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "lib/errors/errors.h"
#include "lib/json/value.h"
#include "pkg/morvellanobserve/event/event.h"
#include "pkg/morvellanobserve/threatrules/rule.h"

namespace wispen::morvellanobserve::rulestore {

// One list of events asked about.
struct EventSequence {
  std::string label;
  std::vector<Event> events;
};

struct EventVerdicts {
  std::string id;
  std::string label;
  std::vector<std::string> matches;
  std::vector<std::string> failed;
};

struct SequenceVerdicts {
  std::string id;
  std::string label;
  std::vector<std::string> found;
  std::vector<std::string> failed;
};

struct Snapshot {
  int64_t format = 0;
  std::vector<std::string> matchers;
  std::vector<std::string> correlations;
  std::vector<EventVerdicts> events;
  std::vector<SequenceVerdicts> sequences;
  int64_t errors = 0;
  std::string first_error;
};

struct EventRef {
  std::string id;
  std::string label;
};

struct MatcherChange {
  std::string matcher;
  bool added = false;
  bool removed = false;
  std::vector<EventRef> gained, lost, failing, recovered;
};

struct SnapshotDiff {
  int64_t compared = 0;
  int64_t only_before = 0;
  int64_t only_after = 0;
  int64_t sequences = 0;
  int64_t sequences_only_before = 0;
  int64_t sequences_only_after = 0;
  std::vector<MatcherChange> changes;
  bool Changed() const { return !changes.empty(); }
};

// 16 hex digits of the SHA-256 of the event's log encoding.
std::string EventID(const Event& event);
// 16 hex digits of the SHA-256 of the event ids joined with "+".
std::string SequenceID(const std::vector<std::string>& event_ids);
// The action, then the command, path or MCP server/tool; line feeds and tabs
// escaped, at most 200 bytes and "...".
std::string EventLabel(const Event& event);

// The fixtures of the rules, then the event fixtures of their libraries.
std::vector<EventSequence> FixtureSequences(
    const std::vector<std::shared_ptr<threatrules::Rule>>& rules);

// Errors: "rule %q is listed twice", "rule %q: %w".
Result<Snapshot> TakeSnapshot(const std::vector<std::shared_ptr<threatrules::Rule>>& rules,
                              const std::vector<EventSequence>& sequences);

// `before` is the receiver side of the comparison.
SnapshotDiff Diff(const Snapshot& before, const Snapshot& after);

// The JSON forms (keys in the documented order).
json::Value SnapshotJSON(const Snapshot& s);
json::Value DiffJSON(const SnapshotDiff& d);
// Decodes a snapshot; unknown keys are ignored.
Result<Snapshot> ParseSnapshot(std::string_view text);
// The value as JSON indented by `indent` blanks per level, no final newline.
std::string IndentJSON(const json::Value& v, int indent);

}  // namespace wispen::morvellanobserve::rulestore
