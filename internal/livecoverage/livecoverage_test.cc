#include "internal/livecoverage/livecoverage.h"

#include <fmt/core.h>
#include <gtest/gtest.h>

#include "lib/testutil/testutil.h"

namespace wispen::livecoverage {
namespace {

using std::chrono::milliseconds;
using TP = std::chrono::system_clock::time_point;

TEST(LiveCoverage, Suppresses) {
  const int64_t first = 1'800'000'000'000;
  LiveCoverage c;
  c.From.emplace();
  (*c.From)["s"] = TP(milliseconds(first));
  struct Case {
    std::string session, action;
    int64_t at;
    bool want;
  } cases[] = {
      {"s", "tool.invoked", first - 1999, true},
      {"s", "tool.invoked", first - 2001, false},
      {"s", "file.read", first + 86'400'000 * 5, true},
      {"s", "agent.message", first, false},
      {"s", "token.usage", first, false},
      {"s", "session.ended", first, false},
      {"s", "prompt.submitted", 0, false},
      {"other", "tool.invoked", first, false},
  };
  for (const auto& k : cases) {
    EXPECT_EQ(c.Suppresses(k.session, k.action, k.at), k.want) << k.action << " " << k.at;
  }
  LiveCoverage none;
  EXPECT_FALSE(none.Suppresses("s", "tool.invoked", first));
  EXPECT_FALSE(none.RecordedPrompt("s", "h"));
  c.Prompts.emplace();
  (*c.Prompts)["s"].insert("h1");
  EXPECT_TRUE(c.RecordedPrompt("s", "h1"));
  EXPECT_FALSE(c.RecordedPrompt("s", ""));
  EXPECT_FALSE(c.RecordedPrompt("s", "h2"));
}

class HookCoverageTest : public testutil::TempHomeTest {};

std::string Line(std::string_view harness, std::string_view method, std::string_view id,
                 std::string_view ts, std::string_view action, std::string_view hash = "") {
  std::string content = hash.empty() ? "" : fmt::format(R"(,"content":{{"hash":"{}"}})", hash);
  return fmt::format(
      R"({{"timestamp":"{}","event":{{"action":"{}"}},"harness":{{"name":"{}","collection_method":"{}"}},"session":{{"id":"{}"}}{}}})",
      ts, action, harness, method, id, content) + "\n";
}

TEST_F(HookCoverageTest, ScansLogAndArchives) {
  auto log = (TempDir() / "runtime.jsonl").string();
  testutil::WriteFileOrDie(
      log, Line("devin", "hook", "a", "2026-12-01T10:00:05Z", "tool.invoked") +
               Line("devin", "poll", "b", "2026-12-01T09:00:00Z", "tool.invoked") +
               Line("devin", "hook", " ", "2026-12-01T09:00:00Z", "tool.invoked") +
               Line("devin", "hook", "c", "not a time", "tool.invoked") +
               Line("devin", "hook", "a", "2026-12-01T10:00:09Z", "prompt.submitted", "ph"));
  testutil::WriteFileOrDie(log + ".3", Line("devin-cli", "hook", "a", "2026-12-01T10:00:01.5Z",
                                            "tool.invoked"));
  auto got = HookCoverage(log, "devin", {"devin-cli", "devin"});
  ASSERT_TRUE(got.From);
  ASSERT_EQ(got.From->size(), 1u);
  EXPECT_EQ(std::chrono::duration_cast<milliseconds>(got.From->at("a").time_since_epoch()).count() %
                10000,
            1500);
  EXPECT_TRUE(got.RecordedPrompt("a", "ph"));
  auto none = HookCoverage(log, "antigravity", {"antigravity_cli"});
  EXPECT_FALSE(none.From);
  EXPECT_FALSE(none.Prompts);
}

}  // namespace
}  // namespace wispen::livecoverage
