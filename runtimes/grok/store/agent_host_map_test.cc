#include "runtimes/grok/store/agent_host_map.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "runtimes/grok/store/legacy_fixture_test.h"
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

TEST(GrokAgentHostTest, PromptTextsAlignWithTheStoreInOrder) {
  using V = std::vector<std::string>;
  struct Case {
    const char* name;
    V prompts, store;
    std::vector<int64_t> want;
  };
  const Case cases[] = {
      {"an extra prompt is skipped", {"a", "x", "b"}, {"a", "b"}, {0, -1, 1}},
      {"a prompt not in the store yet", {"a", "b", "c"}, {"a", "b"}, {0, 1, -1}},
      {"differing texts still pair", {"a", "b"}, {"x", "y"}, {0, 1}},
      {"a store turn without prompt is skipped", {"a", "b"}, {"a", "z", "b"}, {0, 2}},
      {"an empty store", {"a", "b"}, {}, {-1, -1}},
      {"no prompts", {}, {"a"}, {}},
  };
  for (const Case& c : cases) {
    auto got = detail::alignPrompts(c.prompts, c.store);
    ASSERT_TRUE(got) << c.name;
    EXPECT_EQ(*got, c.want) << c.name;
  }
  // The cell limit: 2,000 x 2,000 is aligned, one prompt more is not.
  const V store(2000, "s");
  V prompts(2000, "p");
  auto limit = detail::alignPrompts(prompts, store);
  ASSERT_TRUE(limit);
  EXPECT_EQ(limit->front(), 0);
  EXPECT_EQ(limit->back(), 1999);
  prompts.push_back("p");
  EXPECT_FALSE(detail::alignPrompts(prompts, store));
}

TEST(GrokAgentHostTest, StoreTurnsGiveIdsEndsAndWaits) {
  const std::vector<listedTurn> listed = {
      {"t1", " a ", true, "t1", 1000},
      {"t2", "b", true, "t3", 2000},  // its end record names another turn
      {"t4", "d", false, "", 0},      // running
  };
  AgentHostTurnUsage usage;
  usage.TurnID = " t1 ";
  usage.EndedAt = "1970-01-01T00:00:05Z";
  usage.PrimaryModelID = "xai/grok-4";
  auto got = detail::pairWithStore({"a", "b", "c", "d", "e"}, listed, {usage});
  ASSERT_TRUE(got);
  ASSERT_EQ(got->size(), 5u);
  struct Want {
    const char* id;
    int64_t ended;
    const char* model;
    bool wait;
  };
  const Want want[] = {{"t1", 5000, "xai/grok-4", false},
                       {"t2", 0, "", false},
                       {"t3", 2000, "", false},  // c pairs with the turn t2's record ended
                       {"t4", 0, "", true},
                       {"", 0, "", true}};
  for (size_t i = 0; i < 5; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ((*got)[i].id, want[i].id);
    EXPECT_EQ((*got)[i].endedMS, want[i].ended);
    EXPECT_EQ((*got)[i].model, want[i].model);
    EXPECT_EQ((*got)[i].wait, want[i].wait);
  }
  // Unaligned prompts before the last aligned one do not wait.
  auto skipped =
      detail::pairWithStore({"a", "x", "b"}, {listed[0], {"t2", "b", true, "t2", 9}}, {});
  ASSERT_TRUE(skipped);
  EXPECT_EQ((*skipped)[1].id, "");
  EXPECT_FALSE((*skipped)[1].wait);
  EXPECT_EQ((*skipped)[2].id, "t2");
}

TEST_F(GrokAgentHostMapTest, TheTurnStorePairsPromptsAndHoldsTheRunningTurn) {
  const fs::path transcript = TempDir() / "root.jsonl";
  testutil::WriteFileOrDie(transcript, R"({"role":"user","text":"first"})"
                                       "\n"
                                       R"({"role":"assistant","text":"one"})"
                                       "\n"
                                       R"({"role":"user","text":"second"})"
                                       "\n"
                                       R"({"role":"assistant","text":"two"})"
                                       "\n");
  AgentHostRef ref;
  ref.ID = "root";
  ref.TranscriptPath = transcript.string();
  ref.ModTimeUnixMS = kT;
  ref.Meta.CreatedAtMS = kT - 10 * kMin;
  auto read = readAgentHost(ref);
  ASSERT_TRUE(read) << read.error().Message();
  AgentHostData d = *read;
  d.StoreStatus = TurnStoreStatus::kRead;
  d.StoreTurns = {{"t1", "first", true, "t1", kT - 5 * kMin}, {"t2", "second", false, "", 0}};
  AgentHostMapOptions o;
  o.SkipStarted = true;
  o.Now = TimePoint(std::chrono::milliseconds(kT + kMin));
  AgentHostMapped running = MapAgentHost(o, d);
  EXPECT_EQ(running.holdOrder, 3);
  ASSERT_EQ(running.events.size(), 2u);
  EXPECT_EQ(running.events[0].Event.prompt->id, "t1");
  EXPECT_EQ(running.events[1].Event.prompt->id, "t1");
  EXPECT_EQ(running.events[1].Event.timestamp, "2026-03-03T14:00:00.000000000Z");  // t1's end

  // Once the end record is there, the held records carry t2.
  d.StoreTurns[1] = {"t2", "second", true, "t2", kT + 2 * kMin};
  o.MinOrder = 2;
  AgentHostMapped ended = MapAgentHost(o, d);
  EXPECT_EQ(ended.holdOrder, 0);
  ASSERT_EQ(ended.events.size(), 2u);
  EXPECT_EQ(ended.events[0].Event.prompt->id, "t2");
  EXPECT_EQ(ended.events[1].Event.prompt->id, "t2");

  // A store that lists no turns holds from the first prompt; a failed one
  // holds the whole transcript.
  d.StoreTurns.clear();
  o.MinOrder = 0;
  EXPECT_EQ(MapAgentHost(o, d).holdOrder, 1);
  d.StoreStatus = TurnStoreStatus::kFailed;
  AgentHostMapped failed = MapAgentHost(o, d);
  EXPECT_EQ(failed.holdOrder, 1);
  EXPECT_TRUE(failed.events.empty());
}

}  // namespace
}  // namespace wispen::groksession
