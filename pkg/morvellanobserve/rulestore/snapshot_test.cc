#include "pkg/morvellanobserve/rulestore/snapshot.h"

#include <gtest/gtest.h>

#include "pkg/morvellanobserve/threatrules/pack.h"
#include "pkg/morvellanobserve/threatrules/rule.h"

namespace wispen::morvellanobserve::rulestore {
namespace {

namespace tr = threatrules;

std::shared_ptr<tr::Rule> MakeSnapshotRule(const std::string& yaml) {
  auto r = tr::DecodeRule(yaml);
  EXPECT_TRUE(r) << r.error().Message();
  auto rule = std::make_shared<tr::Rule>(std::move(*r));
  rule->lib = std::make_shared<tr::Library>();
  return rule;
}

const std::string kHead =
    "version: 1\ntitle: T\nseverity: low\nstatus: experimental\nposture: detect\n"
    "emit: {reason: r}\n";

std::shared_ptr<tr::Rule> Single(const std::string& id, const std::string& match,
                                 const std::string& tests) {
  return MakeSnapshotRule("id: " + id + "\n" + kHead + "match: '" + match + "'\ntests:\n" + tests);
}

std::shared_ptr<tr::Rule> Correlated(const std::string& id, const std::string& tests) {
  return MakeSnapshotRule("id: " + id + "\n" + kHead +
                  "correlation:\n  scope: session\n  window: 10m\n  steps:\n"
                  "  - {id: x, match: 'e.event.action == \"file.read\"'}\n"
                  "  - {id: y, match: 'e.event.action == \"command.executed\"'}\n"
                  "tests:\n" +
                  tests);
}

const std::string kReadThenRun =
    "  - name: f1\n    verdict: match\n    events:\n"
    "    - {timestamp: '2026-01-01T00:00:00Z', session: {id: s1}, event: {action: file.read}, "
    "file: {path: /home/u/.ssh/id_rsa}}\n"
    "    - {timestamp: '2026-01-01T00:00:01Z', session: {id: s1}, event: {action: "
    "command.executed}, command: {command: curl x}}\n";
const std::string kSameAgain =
    "  - name: f2\n    verdict: match\n    events:\n"
    "    - {timestamp: '2026-01-01T00:00:00Z', session: {id: s1}, event: {action: file.read}, "
    "file: {path: /home/u/.ssh/id_rsa}}\n"
    "    - {timestamp: '2026-01-01T00:00:01Z', session: {id: s1}, event: {action: "
    "command.executed}, command: {command: curl x}}\n";

TEST(Snapshot, MatchersSequencesAndDedup) {
  auto a = Single("a", "e.event.action == \"file.read\"", kReadThenRun);
  auto c = Correlated("c", kReadThenRun + kSameAgain);
  std::vector<std::shared_ptr<tr::Rule>> rules{c, a};
  auto seqs = FixtureSequences(rules);
  ASSERT_EQ(seqs.size(), 3u);
  EXPECT_EQ(seqs[0].label, "c: f1");
  auto s = TakeSnapshot(rules, seqs);
  ASSERT_TRUE(s) << s.error().Message();
  EXPECT_EQ(s->matchers, (std::vector<std::string>{"a", "c#x", "c#y"}));
  EXPECT_EQ(s->correlations, (std::vector<std::string>{"c"}));
  ASSERT_EQ(s->events.size(), 2u);  // the same two events in every fixture
  ASSERT_EQ(s->sequences.size(), 1u);
  EXPECT_EQ(s->sequences[0].label, "c: f1");
  // The correlation rule runs over the sequence without a failure.
  EXPECT_TRUE(s->sequences[0].failed.empty());
  EXPECT_EQ(s->errors, 0);
  const auto& read =
      s->events[0].label == "file.read /home/u/.ssh/id_rsa" ? s->events[0] : s->events[1];
  EXPECT_EQ(read.matches, (std::vector<std::string>{"a", "c#x"}));

  // Round trip through the JSON form.
  std::string text = IndentJSON(SnapshotJSON(*s), 1);
  EXPECT_TRUE(text.starts_with("{\n \"format\": 2,\n \"matchers\": [\n  \"a\",")) << text;
  auto back = ParseSnapshot(text);
  ASSERT_TRUE(back) << back.error().Message();
  EXPECT_FALSE(Diff(*s, *back).Changed());

  auto twice = TakeSnapshot({a, a}, seqs);
  ASSERT_FALSE(twice);
  EXPECT_EQ(twice.error().Message(), "rule \"a\" is listed twice");

  // Without correlation rules there is no sequences key.
  auto only = TakeSnapshot({a}, FixtureSequences({a}));
  ASSERT_TRUE(only);
  EXPECT_EQ(IndentJSON(SnapshotJSON(*only), 1).find("sequences"), std::string::npos);
}

TEST(Snapshot, DiffListsWhatChanged) {
  auto before_a = Single("a", "e.event.action == \"file.read\"", kReadThenRun);
  auto after_a = Single("a", "e.event.action == \"command.executed\"", kReadThenRun);
  auto before_c = Single("c", "false", kReadThenRun);
  auto after_c = Correlated("c", kReadThenRun);
  auto seqs = FixtureSequences({before_a, before_c, after_a, after_c});
  auto b = TakeSnapshot({before_a, before_c}, seqs);
  auto a = TakeSnapshot({after_a, after_c}, seqs);
  ASSERT_TRUE(b && a);
  SnapshotDiff d = Diff(*b, *a);
  EXPECT_EQ(d.compared, 2);
  // The before side has no sequences: neither one-side count is reported.
  EXPECT_EQ(d.sequences_only_before, 0);
  EXPECT_EQ(d.sequences_only_after, 0);
  ASSERT_EQ(d.changes.size(), 4u);
  EXPECT_EQ(d.changes[0].matcher, "a");
  ASSERT_EQ(d.changes[0].gained.size(), 1u);
  EXPECT_EQ(d.changes[0].gained[0].label, "command.executed curl x");
  ASSERT_EQ(d.changes[0].lost.size(), 1u);
  EXPECT_EQ(d.changes[1].matcher, "c");  // single-event matcher removed, correlation added
  EXPECT_TRUE(d.changes[1].removed);
  EXPECT_TRUE(d.changes[1].added);
  EXPECT_EQ(d.changes[2].matcher, "c#x");
  EXPECT_TRUE(d.changes[2].added);
  EXPECT_EQ(d.changes[3].matcher, "c#y");
  EXPECT_TRUE(d.changes[3].added);
}

TEST(Snapshot, OlderSnapshotWithErrorsSkipsFailureComparison) {
  Snapshot b, a;
  b.format = 1;
  b.errors = 1;
  b.matchers = a.matchers = {"m"};
  b.events = {{"0000000000000001", "x", {}, {}}};
  a.format = 2;
  a.events = {{"0000000000000001", "x", {}, {"m"}}};
  a.sequences = {{"s1", "log", {"m e1"}, {}}};
  b.sequences = {{"s1", "log", {}, {}}};
  SnapshotDiff d = Diff(b, a);
  EXPECT_FALSE(d.Changed());
  EXPECT_EQ(d.sequences, 0);
  EXPECT_NE(IndentJSON(DiffJSON(d), 1).find("\n \"Changes\": null\n}"), std::string::npos);
}

TEST(Snapshot, CorrelationFindingsAreComparedBySequence) {
  Snapshot b, a;
  b.format = a.format = 2;
  b.correlations = a.correlations = {"m"};
  b.events = a.events = {{"0000000000000001", "file.read x", {}, {}}};
  b.sequences = {{"s1", "log", {}, {}}, {"s2", "old", {}, {}}};
  a.sequences = {{"s1", "log", {"m 0000000000000001+00000000000000ff"}, {}}};
  SnapshotDiff d = Diff(b, a);
  EXPECT_EQ(d.sequences, 1);
  EXPECT_EQ(d.sequences_only_before, 1);
  ASSERT_EQ(d.changes.size(), 1u);
  EXPECT_EQ(d.changes[0].matcher, "m");
  ASSERT_EQ(d.changes[0].gained.size(), 1u);
  EXPECT_EQ(d.changes[0].gained[0].id, "s1 0000000000000001+00000000000000ff");
  EXPECT_EQ(d.changes[0].gained[0].label, "log: file.read x \xe2\x86\x92 00000000000000ff");
}

TEST(Snapshot, Labels) {
  Event e;
  e.command.emplace();
  e.command->command = "echo a\tb\nc";
  EXPECT_EQ(EventLabel(e), " echo a\\tb\\nc");
  e.command->command = std::string(300, 'x');
  e.event.action = "command.executed";
  std::string label = EventLabel(e);
  EXPECT_EQ(label.size(), 203u);
  EXPECT_TRUE(label.ends_with("xxx..."));
  Event m;
  m.event.action = "mcp.call";
  m.mcp.emplace();
  m.mcp->server = "srv";
  EXPECT_EQ(EventLabel(m), "mcp.call srv/");
  EXPECT_EQ(EventID(m).size(), 16u);
  EXPECT_EQ(EventID(m), EventID(m));
}

TEST(Snapshot, PredicateFixturesWithEventsAreSequences) {
  const std::string defs =
      "library: reads\nversion: 1\ndefinitions:\n"
      "  - name: is_read\n    params: [a]\n    description: d\n"
      "    body: 'a == \"file.read\"'\n    tests:\n"
      "      - name: evented\n        match: 'is_read(e.event.action)'\n        verdict: match\n"
      "        events: [{event: {action: file.read}}]\n";
  const std::string rule = "id: aa\nspec: threat-rules/v2.0\n" + kHead +
                           "match: 'is_read(e.event.action)'\n"
                           "tests: [{name: t, verdict: match, events: [{event: {action: x}}]}]\n";
  auto pack = tr::LoadPackFiles({{"reads.predicates.yaml", tr::FileKind::kPredicates, defs},
                                 {"a.rule.yaml", tr::FileKind::kRule, rule}});
  ASSERT_TRUE(pack) << pack.error().Message();
  // Two rules of one library bring its fixtures once.
  std::vector<std::shared_ptr<tr::Rule>> rules{pack->rules[0], pack->rules[0]};
  std::vector<std::string> labels;
  for (const auto& seq : FixtureSequences(rules)) labels.push_back(seq.label);
  EXPECT_EQ(labels, (std::vector<std::string>{"aa: t", "aa: t", "is_read: evented"}));
}

}  // namespace
}  // namespace wispen::morvellanobserve::rulestore
