#include "internal/groksession/agent_host_map.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/groksession/legacy_fixture_test.h"
#include "lib/testutil/testutil.h"

namespace wispen::groksession {
namespace {

namespace fs = std::filesystem;

// 2026-03-03T14:05:00Z in Unix ms.
constexpr int64_t kT = 1772546700000;
constexpr int64_t kMin = 60000;

TEST(GrokAgentHostTest, TimestampTags) {
  struct Case {
    const char* text;
    const char* want_text;
    int64_t want_ms;
  };
  const Case cases[] = {
      {"  <timestamp>Tuesday, Mar 3, 2026, 2:05 PM (UTC)</timestamp>  hello", "hello", kT},
      {"<timestamp>Tuesday, Mar 3, 2026, 2:05 PM (UTC-7)</timestamp>hello", "hello",
       kT + 7 * 60 * kMin},
      {"<timestamp>Tuesday, Mar 3, 2026, 7:35 PM (UTC+5:30)</timestamp> hi", "hi", kT},
      {"<timestamp>Tuesday, Mar 3, 2026, 2:05 PM (PST)</timestamp> hello", "hello", 0},
      {"<timestamp>Someday, Mar 3, 2026, 2:05 PM (UTC)</timestamp> x", "x", 0},
      {"no tag here", "no tag here", 0},
      {"<timestamp>unclosed hello", "<timestamp>unclosed hello", 0},
  };
  for (const Case& c : cases) {
    auto [text, ms] = detail::splitTimestampTag(c.text);
    EXPECT_EQ(text, c.want_text) << c.text;
    EXPECT_EQ(ms, c.want_ms) << c.text;
  }
}

TEST(GrokAgentHostTest, TurnsMatchPromptsOnlyWhereBothPassesAgree) {
  const std::vector<int64_t> prompts = {kT, kT + 10 * kMin, kT + 20 * kMin};
  struct Case {
    const char* name;
    std::vector<int64_t> ends;
    std::vector<int64_t> want;
  };
  const Case cases[] = {
      {"early turns", {kT + kMin, kT + 11 * kMin}, {0, 1, -1}},
      {"late turns", {kT + 11 * kMin, kT + 21 * kMin}, {-1, 0, 1}},
      {"ambiguous first", {kT + 10 * kMin + 59000, kT + 21 * kMin}, {-1, -1, 1}},
      {"one turn", {kT + 11 * kMin}, {-1, 0, -1}},
      {"before every prompt", {kT - 5 * kMin, kT + 21 * kMin}, {-1, -1, -1}},
      {"as many as prompts", {1, 2, 3}, {0, 1, 2}},
  };
  for (const Case& c : cases) EXPECT_EQ(detail::matchTurns(prompts, c.ends), c.want) << c.name;
}

class GrokAgentHostMapTest : public testutil::TempHomeTest {};

TEST_F(GrokAgentHostMapTest, PromptsPairWithUsageTurnsAndTheOpenTurnWaits) {
  const fs::path transcript = TempDir() / "root.jsonl";
  testutil::WriteFileOrDie(
      transcript,
      R"({"role":"user","text":"<available_subagent_types>a, b"})"
      "\n"
      R"({"role":"user","text":"<timestamp>Tuesday, Mar 3, 2026, 2:05 PM (UTC)</timestamp> go"})"
      "\n"
      R"({"role":"assistant","text":"done"})"
      "\n"
      R"({"role":"user","text":"<timestamp>Tuesday, Mar 3, 2026, 2:15 PM (UTC)</timestamp> more"})"
      "\n"
      R"({"role":"assistant","text":"working"})"
      "\n");
  AgentHostRef ref;
  ref.ID = "root";
  ref.Workspace = "/w";
  ref.TranscriptPath = transcript.string();
  ref.ModTimeUnixMS = kT + 16 * kMin;
  ref.Meta.CreatedAtMS = kT - kMin;
  ref.Meta.Title = " Fix ";
  auto read = readAgentHost(ref);
  ASSERT_TRUE(read) << read.error().Message();
  AgentHostData d = *read;
  d.Usage = AgentHostUsage{};
  AgentHostTurnUsage turn;
  turn.TurnNumber = 1;
  turn.TurnID = "t1";
  turn.EndedAt = "2026-03-03T14:06:00Z";
  turn.InputTokens = 20;
  turn.CachedReadTokens = 30;
  turn.PrimaryModelID = "xai/grok-4";
  d.Usage->Turns = {turn};

  AgentHostMapOptions o;
  o.Now = TimePoint(std::chrono::milliseconds(kT + 17 * kMin));
  AgentHostMapped m = MapAgentHost(o, d);
  std::vector<std::string> actions;
  for (const MappedEvent& e : m.events) actions.push_back(e.Event.event.action);
  const std::vector<std::string> want = {"session.started", "prompt.submitted", "agent.message",
                                         "token.usage"};
  ASSERT_EQ(actions, want);
  EXPECT_EQ(m.holdOrder, 4);  // the second prompt's turn is still to come
  EXPECT_EQ(m.events[0].Event.raw.at("grok").Find("title")->text(), "Fix");
  EXPECT_EQ(m.events[0].Event.event.id, testfix::Uuid5("agent_host:root:session.started"));
  const auto& prompt = m.events[1];
  EXPECT_EQ(prompt.SourceKind, "transcript");
  EXPECT_EQ(prompt.Event.prompt->id, "t1");
  EXPECT_EQ(prompt.Event.prompt->text, "go");
  EXPECT_EQ(prompt.Event.harness.name, "grok");
  EXPECT_EQ(m.events[2].Event.prompt->id, "t1");
  const auto& usage = m.events[3];
  EXPECT_EQ(usage.SourceKind, "usage");
  EXPECT_EQ(usage.TurnKey, "t1");
  EXPECT_EQ(usage.Event.gen_ai->usage->input_tokens, 0);  // below the cached count
  EXPECT_EQ(usage.Event.model, "grok-4");

  // A day later nothing waits; a rewrite changes the transcript ids only.
  o.Now = TimePoint(std::chrono::milliseconds(kT + 24 * 60 * kMin + 16 * kMin));
  o.ReportedTurns = {"t1"};
  AgentHostMapped stale = MapAgentHost(o, d);
  EXPECT_EQ(stale.holdOrder, 0);
  EXPECT_EQ(stale.events.size(), 5u);  // start and four transcript events
  o.Rewrites = 1;
  AgentHostMapped rewritten = MapAgentHost(o, d);
  EXPECT_EQ(rewritten.events[0].Event.event.id, stale.events[0].Event.event.id);
  EXPECT_NE(rewritten.events[1].Event.event.id, stale.events[1].Event.event.id);
}

}  // namespace
}  // namespace wispen::groksession
