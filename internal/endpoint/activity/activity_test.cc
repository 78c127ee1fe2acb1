#include "internal/endpoint/activity/activity.h"

#include <gtest/gtest.h>

#include "lib/json/value.h"
#include "lib/testutil/testutil.h"

namespace wispen::endpoint::activity {
namespace {

namespace fs = std::filesystem;

// One event line at second `i` of the day with the given extra members.
std::string Line(int i, std::string_view action, std::string_view extra = "") {
  char ts[32];
  std::snprintf(ts, sizeof ts, "2026-12-16T10:%02d:%02dZ", (i / 60) % 60, i % 60);
  return std::string(R"({"timestamp":")") + ts + R"(","event":{"action":")" + std::string(action) +
         R"(","category":"tool"},"severity":"info","harness":{"name":"codex"})" + std::string(extra) + "}\n";
}

class ActivityTest : public testutil::TempHomeTest {
 protected:
  void SetUp() override {
    TempHomeTest::SetUp();
    log_ = TempDir() / "logs" / "runtime.jsonl";
  }
  ActivityQuery Q(int64_t limit = 0) {
    ActivityQuery q;
    q.LogPath = log_.string();
    q.Limit = limit;
    return q;
  }
  fs::path log_;
};

TEST_F(ActivityTest, LimitsWindowsTotalsAndCaveats) {
  std::string text;
  for (int i = 0; i < 340; ++i) text += Line(i, i % 2 ? "tool.invoked" : "command.executed");
  text += "{not json\n";
  testutil::WriteFileOrDie(log_, text);

  struct Case {
    int64_t limit, want_limit, want_returned;
  } cases[] = {{0, 100, 100}, {-1, 500, 340}, {5000, 2000, 340}, {100, 100, 100}};
  for (const auto& c : cases) {
    auto r = Search(Q(c.limit));
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ(r->meta.limit, c.want_limit) << c.limit;
    EXPECT_EQ(r->meta.returned, c.want_returned) << c.limit;
    EXPECT_EQ(r->meta.total_matched, 340) << c.limit;
    EXPECT_EQ(r->events.size(), static_cast<size_t>(c.want_returned)) << c.limit;
  }

  auto window = Search(Q(100));
  ASSERT_TRUE(window);
  EXPECT_TRUE(window->meta.truncated);
  EXPECT_EQ(window->meta.caveats,
            (std::vector<std::string>{"result set truncated by limit", "one or more malformed log lines were skipped"}));
  EXPECT_EQ(window->events.front().id, "line-340");  // newest first

  auto filters = ListFilters(Q(100));
  ASSERT_TRUE(filters);
  EXPECT_EQ(filters->meta.caveats, (std::vector<std::string>{"result set truncated by limit",
                                                             "one or more malformed log lines were skipped",
                                                             "filter values are based on the returned event window"}));
  EXPECT_EQ(filters->filters.size(), 10u);
  EXPECT_TRUE(filters->filters.at("sessions").empty());
  ASSERT_EQ(filters->filters.at("actions").size(), 2u);
  EXPECT_EQ(filters->filters.at("actions")[0].count + filters->filters.at("actions")[1].count, 100);

  auto summary = Summarize(Q(100));
  ASSERT_TRUE(summary);
  EXPECT_EQ(summary->summary.total_events, 340);
  EXPECT_EQ(summary->summary.malformed_lines, 1);
  EXPECT_EQ(summary->summary.counts_by_action.at("tool.invoked") + summary->summary.counts_by_action.at("command.executed"),
            100);
  std::string encoded = EncodeSummaryResult(*summary);
  EXPECT_TRUE(encoded.starts_with(R"({"meta":{"total_matched":340,"malformed_lines":1,"limit":100,"returned":100,"truncated":true,"caveats":[)"))
      << encoded;
  EXPECT_NE(encoded.find(R"("summary":{"total_events":340,)"), std::string::npos) << encoded;

  // An untruncated window of a clean log has no caveats at all.
  testutil::WriteFileOrDie(log_, Line(1, "tool.invoked"));
  auto clean = ListFilters(Q());
  ASSERT_TRUE(clean);
  EXPECT_TRUE(clean->meta.caveats.empty());
  EXPECT_TRUE(EncodeSearchResult(*Search(Q())).starts_with(
      R"({"meta":{"total_matched":1,"malformed_lines":0,"limit":100,"returned":1,"truncated":false},"events":[{)"));
}

TEST_F(ActivityTest, FacetsCountTrimmedValuesAndKeepTheTopTwenty) {
  std::string text;
  text += Line(0, "command.executed", R"(,"command":{"command":"git status"})");
  text += Line(1, "tool.invoked", R"(,"tool":{"name":"Bash","command":"git status"})");
  text += Line(2, "tool.invoked", R"(,"model":"  ","session":{"id":" s1 "},"mcp":{"server":"gh","tool":"pr"})");
  text += Line(3, "file.read", R"(,"file":{"path":"/a.go"},"repository":"acme/app")");
  // 25 distinct repositories: r00 once ... r24 25 times is too many lines;
  // use counts 1 or 2 so ties fall back to value order.
  for (int i = 0; i < 25; ++i) {
    char repo[8];
    std::snprintf(repo, sizeof repo, "r%02d", i);
    int copies = i % 5 == 0 ? 2 : 1;
    for (int k = 0; k < copies; ++k) text += Line(10 + i * 2 + k, "x", std::string(R"(,"repository":")") + repo + "\"");
  }
  testutil::WriteFileOrDie(log_, text);
  auto r = ListFilters(Q(2000));
  ASSERT_TRUE(r) << r.error().Message();
  const auto& commands = r->filters.at("commands");
  ASSERT_EQ(commands.size(), 1u);
  EXPECT_EQ(commands[0].value, "git status");
  EXPECT_EQ(commands[0].count, 2);
  EXPECT_TRUE(r->filters.at("models").empty());
  ASSERT_EQ(r->filters.at("sessions").size(), 1u);
  EXPECT_EQ(r->filters.at("sessions")[0].value, "s1");
  EXPECT_EQ(r->filters.at("mcp_servers")[0].value, "gh");
  EXPECT_EQ(r->filters.at("mcp_tools")[0].value, "pr");
  EXPECT_EQ(r->filters.at("files")[0].value, "/a.go");
  const auto& repos = r->filters.at("repositories");
  ASSERT_EQ(repos.size(), 20u);
  std::vector<std::string> got;
  for (const auto& v : repos) got.push_back(v.value);
  EXPECT_EQ(got, (std::vector<std::string>{"r00", "r05", "r10", "r15", "r20", "acme/app", "r01", "r02", "r03",
                                           "r04", "r06", "r07", "r08", "r09", "r11", "r12", "r13", "r14", "r16",
                                           "r17"}));
  EXPECT_TRUE(r->meta.caveats.empty());
}

TEST_F(ActivityTest, SummariesLeaveOutBulkAndCarryContentCaveats) {
  testutil::WriteFileOrDie(
      log_, Line(0, "tool.failed", R"(,"field_truncated":true,"tool":{"name":"Bash","command":"ls","arguments":{"x":1}})") +
                Line(1, "prompt.submitted",
                     R"(,"content":{"retention":"full","included":true,"redacted":true,"truncated":true},"prompt":{"text":"secret"})") +
                Line(2, "command.executed",
                     R"(,"command":{"command":"make","exit_code":0,"output":"lots"},"file":{"path":"/x","diff":"+a","diff_bytes":2},"session":{"id":"s9"},"branch":"main")"));
  struct Case {
    std::string id, want;
  } cases[] = {
      {"line-1",
       R"({"found":true,"event":{"id":"line-1","timestamp":"2026-12-16T10:00:00Z","harness":"codex","action":"tool.failed","category":"tool","severity":"info","tool":{"name":"Bash","command":"ls"},"content":{"included":false,"field_truncated":true},"wazuh_level":9,"caveats":["content was truncated"]}})"},
      {"line-2",
       R"({"found":true,"event":{"id":"line-2","timestamp":"2026-12-16T10:00:01Z","harness":"codex","action":"prompt.submitted","category":"tool","severity":"info","content":{"retention":"full","included":true,"redacted":true,"truncated":true},"wazuh_level":5,"caveats":["content was redacted","content was truncated"]}})"},
      {"line-3",
       R"({"found":true,"event":{"id":"line-3","timestamp":"2026-12-16T10:00:02Z","harness":"codex","action":"command.executed","category":"tool","severity":"info","session":{"id":"s9"},"file":{"path":"/x","diff_bytes":2},"command":{"command":"make","exit_code":0},"branch":"main","wazuh_level":7}})"},
      {"line-999999", R"({"found":false})"},
      {"bogus", R"({"found":false})"},
  };
  for (const auto& c : cases) {
    auto r = GetEvent(log_.string(), c.id);
    ASSERT_TRUE(r) << c.id << ": " << r.error().Message();
    EXPECT_EQ(EncodeGetEventResult(*r), c.want) << c.id;
  }
}

TEST_F(ActivityTest, RequiredLogPathMissingLogAndInspect) {
  ActivityQuery none;
  for (auto err : {Search(none).error().Message(), Summarize(none).error().Message(),
                   ListFilters(none).error().Message(), GetEvent("", "line-1").error().Message()}) {
    EXPECT_EQ(err, "runtime log path is required");
  }
  auto empty = Search(Q());
  ASSERT_TRUE(empty) << empty.error().Message();
  EXPECT_EQ(EncodeSearchResult(*empty),
            R"({"meta":{"total_matched":0,"malformed_lines":0,"limit":100,"returned":0,"truncated":false},"events":[]})");

  std::string text;
  for (int i = 0; i < 30; ++i) text += Line(i, "tool.invoked");
  testutil::WriteFileOrDie(log_, text + "oops\n");
  testutil::WriteFileOrDie(log_.string() + ".1", Line(0, "a"));
  testutil::WriteFileOrDie(log_.string() + ".3", Line(0, "b"));
  auto inspect = InspectLog(log_.string());
  ASSERT_TRUE(inspect) << inspect.error().Message();
  EXPECT_EQ(EncodeInspectResult(*inspect), R"({"sampled_events":25,"malformed_lines":1,"archives":[")" +
                                               log_.string() + R"(.1",")" + log_.string() + R"(.3"]})");
}

}  // namespace
}  // namespace wispen::endpoint::activity
