// The standup prompt: its default and given windows in the process's zone,
// the description, and the session data over small logs.
#include <gtest/gtest.h>
#include <time.h>

#include "internal/mcpserver/mcpserver_detail.h"
#include "lib/json/value.h"
#include "lib/sys/sys.h"
#include "lib/testutil/testutil.h"

namespace wispen::mcpserver {
namespace {

namespace fs = std::filesystem;
using detail::Time;

Time StandupAt(std::string_view rfc3339) {
  auto t = morvellanobserve::ParseTimestamp(rfc3339);
  EXPECT_TRUE(t) << rfc3339;
  return t ? detail::localTime(t->ToTimePoint()) : Time{};
}

class McpStandupTest : public testutil::TempHomeTest {
 protected:
  void SetUp() override {
    TempHomeTest::SetUp();
    UseZone("UTC");
    log_ = TempDir() / "logs" / "runtime.jsonl";
    server_ = New(log_.string(), "1.2.3");
  }
  void TearDown() override {
    TempHomeTest::TearDown();
    tzset();
  }
  void UseZone(const char* tz) {
    SetEnv("TZ", tz);
    tzset();
  }
  Result<PromptResult> Get(std::map<std::string, std::string> args) {
    return server_.getPrompt(context::Context::Background(), "standup", args);
  }
  fs::path log_;
  Server server_;
};

TEST_F(McpStandupTest, DefaultWindowByWeekday) {
  struct Case {
    std::string now, since, until;
  } cases[] = {
      {"2026-03-09T10:30:00Z", "2026-03-06T00:00:00Z", "2026-03-09T00:00:00Z"},  // Monday
      {"2026-03-10T00:00:00Z", "2026-03-09T00:00:00Z", "2026-03-10T00:00:00Z"},  // Tuesday
      {"2026-03-08T23:59:59Z", "2026-03-07T00:00:00Z", "2026-03-08T00:00:00Z"},  // Sunday
  };
  for (const Case& c : cases) {
    detail::Window w = detail::StandupWindow(StandupAt(c.now));
    EXPECT_EQ(detail::FormatWindowTime(w.since), c.since) << c.now;
    EXPECT_EQ(detail::FormatWindowTime(w.until), c.until) << c.now;
  }
  // Calendar days in the local zone: across the spring change a Monday's
  // window is 71 hours long and both ends are local midnight.
  UseZone("America/New_York");
  detail::Window dst = detail::StandupWindow(StandupAt("2026-03-09T15:00:00Z"));
  EXPECT_EQ(detail::FormatWindowTime(dst.since), "2026-03-06T00:00:00-05:00");
  EXPECT_EQ(detail::FormatWindowTime(dst.until), "2026-03-09T00:00:00-04:00");
  EXPECT_EQ(dst.until.unix_seconds - dst.since.unix_seconds, 71 * 3600);
}

TEST_F(McpStandupTest, GivenWindows) {
  const Time now = StandupAt("2026-03-11T15:00:00Z");  // a Wednesday
  struct Case {
    std::string since, until, want_since, want_until, error;
  } cases[] = {
      {"2026-03-11", "", "2026-03-11T00:00:00Z", "2026-03-11T15:00:00Z", ""},
      {"", "2026-03-05", "2026-03-04T00:00:00Z", "2026-03-05T00:00:00Z", ""},
      {"", "2026-03-11T12:00:00Z", "2026-03-10T00:00:00Z", "2026-03-11T12:00:00Z", ""},
      {"2026-03-05T09:00:00+01:00", "2026-03-06", "2026-03-05T09:00:00+01:00",
       "2026-03-06T00:00:00Z", ""},
      {"2026-03-12", "", "", "", "since must be before until"},
      {"2026-03-05T09:00:00Z", "2026-03-05T09:00:00Z", "", "", "since must be before until"},
      {"yesterday", "", "", "", "since must be an RFC3339 time or YYYY-MM-DD date"},
      {"", "2026-02-30", "", "", "until must be an RFC3339 time or YYYY-MM-DD date"},
  };
  for (const Case& c : cases) {
    auto w = detail::standupWindowFor(now, c.since, c.until);
    if (!c.error.empty()) {
      ASSERT_FALSE(w) << c.since << "|" << c.until;
      EXPECT_EQ(w.error().Message(), c.error);
      continue;
    }
    ASSERT_TRUE(w) << w.error().Message();
    EXPECT_EQ(detail::FormatWindowTime(w->since), c.want_since) << c.since << "|" << c.until;
    EXPECT_EQ(detail::FormatWindowTime(w->until), c.want_until) << c.since << "|" << c.until;
  }
}

TEST_F(McpStandupTest, EmptyLogAnswer) {
  auto got = Get({{"since", " 2026-03-05T09:00:00Z "}, {"until", "2026-03-06T09:00:00Z"}});
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(got->description, "Standup from Wispen activity, Thu Mar 5 09:00 to Fri Mar 6 09:00");
  ASSERT_EQ(got->messages.size(), 1u);
  EXPECT_EQ(got->messages[0].role, "user");
  const std::string& text = got->messages[0].content.text;
  EXPECT_TRUE(text.starts_with("Write my standup update from the agent activity Wispen recorded"));
  EXPECT_NE(text.find("Otherwise write \"None\".\n\nKeep it under 12 bullets"), std::string::npos);
  EXPECT_TRUE(
      text.ends_with("argument.\n\n```json\n"
                     "{\n"
                     "  \"since\": \"2026-03-05T09:00:00Z\",\n"
                     "  \"until\": \"2026-03-06T09:00:00Z\",\n"
                     "  \"sessions\": [],\n"
                     "  \"counts\": {\n"
                     "    \"prompts\": 0,\n"
                     "    \"commands\": 0,\n"
                     "    \"file_events\": 0,\n"
                     "    \"failed_tools\": 0,\n"
                     "    \"denied_approvals\": 0,\n"
                     "    \"policy_blocked\": 0,\n"
                     "    \"high_severity\": 0,\n"
                     "    \"needs_review\": 0,\n"
                     "    \"total_events\": 0,\n"
                     "    \"summarized_events\": 0\n"
                     "  }\n"
                     "}\n```\n"))
      << text;

  auto same = Get({{"since", "2026-03-05T09:00:00Z"}, {"until", "2026-03-05T09:00:00Z"}});
  ASSERT_FALSE(same);
  EXPECT_EQ(same.error().Message(), "since must be before until");

  // Through the protocol a failing prompt is a -32000 error.
  auto answer = server_.Handle(
      context::Context::Background(),
      R"({"jsonrpc":"2.0","id":9,"method":"prompts/get","params":{"name":"standup","arguments":{"since":"x"}}})");
  EXPECT_EQ(
      answer,
      R"({"jsonrpc":"2.0","id":9,"error":{"code":-32000,"message":"since must be an RFC3339 time or YYYY-MM-DD date"}})");
}

TEST_F(McpStandupTest, DefaultWindowUsesTheClock) {
  testutil::Override clock{sys::Now,
                           [] { return StandupAt("2026-03-09T08:00:00Z").ToTimePoint(); }};
  auto got = Get({});
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(got->description, "Standup from Wispen activity, Fri Mar 6 00:00 to Mon Mar 9 00:00");
}

TEST_F(McpStandupTest, SessionsCapsAndCaveats) {
  std::string text;
  for (int i = 0; i < 62; ++i) {
    text += fmt::format(
        R"({{"timestamp":"2026-03-05T10:{:02}:00Z","event":{{"action":"prompt.submitted","category":"prompt"}},"severity":"info","harness":{{"name":"codex"}},"session":{{"id":"sess-{:02}"}},"prompt":{{"text":"fix password=hunter2hunter2 {}"}}}})"
        "\n",
        i % 60, i, i);
  }
  testutil::WriteFileOrDie(log_, text);
  auto got = Get({{"since", "2026-03-05T00:00:00Z"}, {"until", "2026-03-06"}});
  ASSERT_TRUE(got) << got.error().Message();
  const std::string& body = got->messages.at(0).content.text;
  const size_t start = body.find("```json\n") + 8;
  auto data = json::Parse(body.substr(start, body.size() - start - 5));
  ASSERT_TRUE(data) << body;
  EXPECT_EQ(data->Find("sessions")->size(), 60u);
  EXPECT_EQ(data->Find("more_sessions")->text(), "2");
  const json::Value& first = data->Find("sessions")->items().at(0);
  EXPECT_EQ(first.Find("harness")->text(), "codex");
  EXPECT_EQ(first.Find("events")->text(), "1");
  ASSERT_TRUE(first.Find("first_prompt")) << body;
  EXPECT_EQ(first.Find("first_prompt")->text().find("hunter2"), std::string::npos);
  EXPECT_EQ(data->Find("counts")->Find("prompts")->text(), "62");
  EXPECT_EQ(data->Find("counts")->Find("total_events")->text(), "62");
  EXPECT_EQ(data->Find("harnesses")->items().at(0).Find("count")->text(), "62");
  const json::Value& caveats = *data->Find("caveats");
  ASSERT_EQ(caveats.size(), 2u) << body;
  EXPECT_EQ(caveats.items()[0].text(), "2 less recent sessions are not listed");
  EXPECT_EQ(caveats.items()[1].text(),
            "the runtime log holds events only from 2026-03-05T10:00:00Z on; earlier sessions in "
            "the window are not included");

  // A harness filter that matches nothing leaves no sessions and zero counts.
  auto none =
      Get({{"since", "2026-03-05T00:00:00Z"}, {"until", "2026-03-06"}, {"harness", "cursor"}});
  ASSERT_TRUE(none);
  EXPECT_NE(none->messages[0].content.text.find("\"sessions\": [],"), std::string::npos);
}

}  // namespace
}  // namespace wispen::mcpserver
