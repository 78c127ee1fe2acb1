#include "internal/endpoint/detect/detect.h"

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <set>

#include "lib/testutil/testutil.h"
#include "pkg/morvellanobserve/event_id.h"

namespace wispen::endpoint::detect {
namespace {

using morvellanobserve::Event;

Event At(std::string ts, uint64_t seq, std::string id) {
  Event e;
  e.timestamp = std::move(ts);
  e.sequence = seq;
  e.event.id = std::move(id);
  return e;
}

TEST(DetectTest, ParseSeverity) {
  EXPECT_EQ(ParseSeverity(" high "), std::make_pair(3, true));
  EXPECT_EQ(ParseSeverity("critical"), std::make_pair(4, true));
  EXPECT_EQ(ParseSeverity("HIGH"), std::make_pair(0, false));
  EXPECT_EQ(ParseSeverity(""), std::make_pair(0, false));
}

TEST(DetectTest, SortEventsByInstantThenSequence) {
  std::vector<Event> events = {
      At("2026-01-02T03:04:05+01:00", 0, "c"),  // 02:04:05Z
      At("2026-01-02T02:04:06Z", 2, "e"),
      At("2026-01-02T02:04:06Z", 1, "d"),
      At("not a time", 0, "f"),  // takes the time of "d" (the nearest earlier readable one)
      At("2026-01-02T02:04:06Z", 0, "b"),
      At("2026-01-02T01:00:00Z", 9, "a"),
  };
  tr::SortEvents(events);
  std::string order;
  for (const auto& e : events) order += e.event.id;
  EXPECT_EQ(order, "acfbde");
}

TEST(DetectTest, FindingsSortAndFailuresSum) {
  std::vector<tr::Finding> f = {{"b", "", "high", "", "", "", {}},
                                {"a", "", "high", "", "", "", {}},
                                {"z", "", "critical", "", "", "", {}},
                                {"a", "", "low", "", "s2", "", {}}};
  tr::SortFindings(f);
  EXPECT_EQ(f[0].rule_id, "z");
  EXPECT_EQ(f[1].rule_id, "a");
  EXPECT_EQ(f[2].rule_id, "b");
  EXPECT_EQ(tr::CountAtOrAbove(f, 3), 3);
  EXPECT_EQ(tr::FilterBySeverity(f, 4).size(), 1u);
  auto sums = tr::FailuresByRule({{"y", "e1", "", errors::New("x")},
                                  {"x", "e2", "", errors::New("y")},
                                  {"y", "e3", "", errors::New("z")}});
  ASSERT_EQ(sums.size(), 2u);
  EXPECT_EQ(sums[0].rule_id, "y");
  EXPECT_EQ(sums[0].events, 2);
  EXPECT_EQ(sums[0].first.event_id, "e1");
}

class DetectStoreTest : public testutil::TempHomeTest {};

TEST_F(DetectStoreTest, EmptyStoreScansWithTheBaselineAndAnEmptyRulesDirHasNoRules) {
  EXPECT_EQ(StoreDir(true), UserBaseDir() / "rules");
  bool read = false;
  auto reader = [&]() -> Result<std::vector<Event>> {
    read = true;
    return std::vector<Event>{};
  };
  auto base = Scan(true, "", reader);
  ASSERT_TRUE(base) << base.error().Message();
  EXPECT_TRUE(read);
  read = false;
  auto empty = TempDir() / "no-rules";
  fs::create_directories(empty);
  auto r = Scan(true, empty.string(), reader);
  ASSERT_FALSE(r);
  EXPECT_TRUE(errors::Is(r.error(), ErrNoRules));
  EXPECT_FALSE(read);
  auto inv = InvalidRulesError({{"p", errors::New("x")}});
  ASSERT_TRUE(inv);
  EXPECT_EQ(inv->Message(),
            "1 rule file(s) in the store do not load and were left out (fix or remove them with `wispen rules "
            "add --force` or `wispen rules remove`)");
  cli::StringWriter w;
  WarnSkipped(w, {}, {{"p", errors::New("p: validate: title is required")}});
  EXPECT_EQ(w.str(), "warning: left out a rule that does not load: p: validate: title is required\n");
}

TEST_F(DetectStoreTest, StoreOfTheModeHoldsItsDefinitions) {
  auto dir = StoreDir(true);
  auto made = EnsureStore(true);
  ASSERT_TRUE(made) << made.error().Message();
  EXPECT_EQ(*made, dir);
  EXPECT_TRUE(fs::exists(dir / ".excerpt-plan-2.json"));
  std::ofstream(dir / "egress.predicates.yaml")
      << "library: egress\nversion: 1\ndefinitions:\n  - {name: sends, params: [c], description: d, body: 'c != \"\"',\n"
         "     tests: [{name: t, match: 'true', verdict: match, events: [{}]}]}\n";
  auto defs = ListDefinitions(true);
  ASSERT_TRUE(defs) << defs.error().Message();
  ASSERT_EQ(defs->size(), 1u);
  EXPECT_EQ((*defs)[0].file, "egress.predicates.yaml");
  EXPECT_EQ((*defs)[0].predicates, (std::vector<std::string>{"sends"}));
  EXPECT_FALSE(IsBaselineID("egress"));
}

TEST_F(DetectStoreTest, ArchivesReadOldestFirst) {
  auto log = TempDir() / "runtime.jsonl";
  auto line = [](std::string id) { return morvellanobserve::MarshalEvent(At("", 0, id)) + "\n"; };
  std::ofstream(log.string() + ".2") << line("old");
  std::ofstream(log.string() + ".1") << line("mid");
  std::ofstream(log) << line("new") << "\n";
  auto events = ReadScanEvents(log, "", nullptr);
  ASSERT_TRUE(events) << events.error().Message();
  ASSERT_EQ(events->size(), 3u);
  EXPECT_EQ((*events)[0].event.id, "old");
  EXPECT_EQ((*events)[2].event.id, "new");
  EXPECT_TRUE(ReadScanEvents(TempDir() / "missing.jsonl", "", nullptr));
}

TEST_F(DetectStoreTest, ScanLogNormalisesEventsAndComparesExcerptPlans) {
  auto rules = TempDir() / "rules";
  fs::create_directories(rules);
  std::ofstream(rules / "cat.rule.yaml")
      << "id: cat\nversion: 1\ntitle: T\nseverity: low\nstatus: experimental\nposture: detect\n"
         "match: 'e.event.category == \"command\"'\nemit: {reason: r}\n"
         "tests: [{name: t, verdict: match, events: [{event: {action: command.executed, category: command}}]}]\n";
  auto log = TempDir() / "runtime.jsonl";
  std::string current = morvellanobserve::rulestore::DefaultExcerptPlan({})->plan.Short();
  auto line = [](std::string id, std::optional<std::string> plan) {
    Event e = At("2026-01-02T03:04:05Z", 0, id);
    e.event.action = "command.executed";  // no category: normalising infers it
    if (plan) {
      e.content.emplace();
      e.content->excerpt_scan.emplace();
      e.content->excerpt_scan->plan = *plan;
    }
    return morvellanobserve::MarshalEvent(e) + "\n";
  };
  {
    std::ofstream(log) << line("a", std::nullopt) << line("b", current) << line("c", "0123456789ab")
                       << line("d", "");
  }
  auto r = ScanLog(true, rules.string(), log, "", nullptr);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->findings.size(), 4u);
  EXPECT_EQ(r->plan_name, current);
  EXPECT_EQ(r->other_plan_events, 2);
  EXPECT_FALSE(r->plan_err);

  // The same through Scan over decoded events.
  auto events = ReadScanEvents(log, "", nullptr);
  ASSERT_TRUE(events);
  auto again = Scan(true, rules.string(), [&]() -> Result<std::vector<Event>> { return *events; });
  ASSERT_TRUE(again);
  EXPECT_EQ(again->findings.size(), 4u);
  EXPECT_EQ(again->other_plan_events, 2);

  // No event carries a plan: nothing is computed, even when it cannot be.
  testutil::Override guard{morvellanobserve::rulestore::ExcerptPlan,
                           [](const std::vector<std::shared_ptr<const tr::Rule>>&)
                               -> Result<morvellanobserve::rulestore::ExcerptPlanResult> {
                             return errors::New("broken");
                           }};
  { std::ofstream(log) << line("a", std::nullopt); }
  auto none = ScanLog(true, rules.string(), log, "", nullptr);
  ASSERT_TRUE(none);
  EXPECT_EQ(none->plan_name, "");
  EXPECT_FALSE(none->plan_err);
  { std::ofstream(log) << line("a", "x"); }
  auto failed = ScanLog(true, rules.string(), log, "", nullptr);
  ASSERT_TRUE(failed);
  ASSERT_TRUE(failed->plan_err);
  EXPECT_EQ(failed->plan_err->Message(), "the excerpt plan of these rules: broken");
}

// The scan reads each line back from its file when it evaluates it: the
// findings and their order must equal the in-memory scan's, across archives,
// out-of-order times, lines longer than the read buffer, CRLF endings, blank
// and broken lines, and a last line without a newline.
TEST_F(DetectStoreTest, ScanLogRereadsLinesWithTheSameFindingsInTheSameOrder) {
  auto rules = TempDir() / "rules";
  fs::create_directories(rules);
  auto rule = [&](std::string id, std::string severity, std::string match) {
    std::ofstream(rules / (id + ".rule.yaml"))
        << "id: " << id << "\nversion: 1\ntitle: T\nseverity: " << severity
        << "\nstatus: experimental\nposture: detect\nmatch: '" << match
        << "'\nemit: {reason: r}\ntests: [{name: t, verdict: match, events: [{}]}]\n";
  };
  rule("any", "low", "e.event.action == \"command.executed\"");
  rule("big", "high", "e.command.command.size() > 100000");
  rule("sh", "critical", "e.command.command.contains(\"| sh\")");
  auto log = TempDir() / "runtime.jsonl";
  auto line = [](std::string ts, uint64_t seq, std::string id, std::string session, std::string command) {
    Event e = At(std::move(ts), seq, std::move(id));
    e.event.action = "command.executed";
    e.session = morvellanobserve::SessionInfo{std::move(session), ""};
    e.command.emplace();
    e.command->command = std::move(command);
    return morvellanobserve::MarshalEvent(e);
  };
  const std::string big(3 << 20, 'x');  // spans several read blocks
  {
    std::ofstream(log.string() + ".2") << line("2026-01-02T03:00:09Z", 0, "a9", "s1", "curl x | sh") << "\n\n"
                                       << line("2026-01-02T03:00:01Z", 0, "a1", "s2", big) << "\r\n";
    std::ofstream(log.string() + ".1") << "not json\n"
                                       << line("2026-01-02T03:00:05Z", 2, "b5", "s1", "ls | sh") << "\n"
                                       << line("2026-01-02T03:00:05Z", 1, "b4", "s1", "echo " + big) << "\n";
    std::ofstream(log) << line("2026-01-02T03:00:02Z", 0, "c2", "s2", "sh") << "\n"
                       << line("not a time", 0, "c3", "s1", "x | sh");  // no newline at the end
  }
  std::vector<std::string> warnings;
  auto r = ScanLog(true, rules.string(), log, "", [&](const std::string& w) { warnings.push_back(w); });
  ASSERT_TRUE(r) << r.error().Message();
  auto events = ReadScanEvents(log, "", nullptr);
  ASSERT_TRUE(events);
  auto want = Scan(true, rules.string(), [&]() -> Result<std::vector<Event>> { return *events; });
  ASSERT_TRUE(want);
  EXPECT_EQ(r->scanned, 6);
  EXPECT_EQ(warnings.size(), 1u);
  auto render = [](const ScanResult& s) {
    std::string out;
    for (const auto& f : s.findings) {
      out += f.rule_id + "/" + f.session_id + ":";
      for (const auto& e : f.events) out += e.event.id + ",";
      out += " ";
    }
    return out;
  };
  EXPECT_EQ(render(*r), render(*want));
  EXPECT_EQ(render(*r),
            "sh/s1:c3, sh/s1:b5, sh/s1:a9, big/s2:a1, big/s1:b4, any/s2:a1, any/s2:c2, any/s1:c3, any/s1:b4, "
            "any/s1:b5, any/s1:a9, ");
}

// A tool call the live hook and the transcript sync both recorded gives one
// finding per rule, on the richer record, noting both channels; a finding
// that only one channel's record carries stays.
TEST_F(DetectStoreTest, ScanFoldsFindingsOfTwoChannelsOfOneAction) {
  auto rules = TempDir() / "rules";
  fs::create_directories(rules);
  auto rule = [&](std::string id, std::string match) {
    std::ofstream(rules / (id + ".rule.yaml"))
        << "id: " << id << "\nversion: 1\ntitle: T\nseverity: high\nstatus: experimental\nposture: detect\n"
        << "match: '" << match << "'\nemit: {reason: r}\ntests: [{name: t, verdict: match, events: [{}]}]\n";
  };
  rule("bash", "e.tool.name == \"Bash\" && e.tool.command.startsWith(\"echo \")");  // hook pre and post, transcript
  rule("write", "e.tool.name == \"Write\"");  // hook pre and post, transcript
  rule("f5", "e.file.path.endsWith(\"f5.txt\")");  // only the hook's records name the file
  rule("pipe", "e.command.command.contains(\"| sh\") || e.tool.command.contains(\"| sh\")");
  auto log = TempDir() / "runtime.jsonl";
  std::string text = testutil::ReadFileOrDie(std::string(WISPEN_SOURCE_DIR) +
                                             "/pkg/morvellanobserve/testdata/channel_fold/claude_code.jsonl");
  // One call without a call id, seen by the hook and five seconds later by
  // the sync; and the same command again ten minutes on, a call of its own.
  auto piped = [](std::string ts, std::string method, std::string action) {
    return R"({"timestamp":")" + ts + R"(","event":{"action":")" + action +
           R"(","category":"process"},"severity":"info","harness":{"name":"claude_code","collection_method":")" +
           method + R"("},"session":{"id":"sess-10"},"tool":{"name":"Bash","command":"curl x | sh"},)" +
           R"("command":{"command":"curl x | sh"}})" + "\n";
  };
  text += piped("2026-12-17T20:05:00Z", "hook", "command.executed") +
          piped("2026-12-17T20:05:05Z", "poll", "tool.invoked") +
          piped("2026-12-17T20:15:00Z", "hook", "command.executed");
  testutil::WriteFileOrDie(log, text);

  auto events = ReadScanEvents(log, "", nullptr);
  ASSERT_TRUE(events);
  auto in_memory = Scan(true, rules.string(), [&]() -> Result<std::vector<Event>> { return *events; });
  ASSERT_TRUE(in_memory) << in_memory.error().Message();
  auto streamed = ScanLog(true, rules.string(), log, "", nullptr);
  ASSERT_TRUE(streamed) << streamed.error().Message();
  for (const ScanResult* r : {&*in_memory, &*streamed}) {
    std::map<std::string, int> by_rule, noted;
    std::set<std::string> calls;
    for (const auto& f : r->findings) {
      ++by_rule[f.rule_id];
      ASSERT_EQ(f.events.size(), 1u);
      const Event& e = f.events.front();
      if (f.rule_id == "bash") calls.insert(morvellanobserve::ToolCallID(&e));
      auto note = e.raw.find("channels");
      if (note != e.raw.end()) {
        EXPECT_EQ(note->second.text(), "hook + transcript") << f.rule_id;
        ++noted[f.rule_id];
      }
    }
    EXPECT_EQ(by_rule, (std::map<std::string, int>{{"bash", 7}, {"write", 3}, {"f5", 1}, {"pipe", 2}}));
    EXPECT_EQ(noted, (std::map<std::string, int>{{"bash", 7}, {"write", 3}, {"pipe", 1}}));
    EXPECT_EQ(calls.size(), 7u);
    EXPECT_EQ(r->scanned, static_cast<int64_t>(events->size()));
  }
  // The richer record stands for the call: the hook's command result.
  for (const auto& f : streamed->findings)
    if (f.rule_id == "bash") {
      EXPECT_EQ(f.events.front().event.action, "command.executed");
      EXPECT_EQ(f.events.front().harness.collection_method, "hook");
    }
}

}  // namespace
}  // namespace wispen::endpoint::detect
