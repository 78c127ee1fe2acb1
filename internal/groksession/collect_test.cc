#include "internal/groksession/collect.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "internal/groksession/collect_json.h"
#include "internal/groksession/legacy_fixture_test.h"
#include "internal/groksession/store_json.h"
#include "lib/json/mapping.h"
#include "lib/testutil/testutil.h"

namespace wispen::groksession {
namespace {

namespace fs = std::filesystem;
using testfix::MakeSession;
using testfix::Uuid5;

const std::string kChat =
    R"({"type":"user","content":"hello"})"
    "\n\nnot json\n"
    R"({"type":"assistant","content":"Looking","reasoning":{"text":"hm"},)"
    R"("tool_calls":[{"id":"c1","name":"read_file","arguments":{"target_file":"/w/a.go"}}]})"
    "\n"
    R"({"type":"tool_result","tool_call_id":"c1","content":"package a"})"
    "\n";

class GrokCollectTest : public testutil::TempHomeTest {
 protected:
  fs::path Root() const { return Home() / ".grok/sessions"; }
  fs::path State() const { return TempDir() / "state" / "grok-sessions.json"; }
  fs::path Log() const { return TempDir() / "log" / "runtime.jsonl"; }

  sessionsync::Collected<SummaryResult> Sync() {
    CollectOptions o;
    o.Write = true;
    o.UserMode = true;
    o.StatePath = State().string();
    o.LogPath = Log().string();
    o.AgentHostDir = (Home() / "no-agent-host").string();
    return CollectOnce(o);
  }
  // The event ids in the log, in order.
  std::vector<std::string> LoggedIds() {
    std::vector<std::string> ids;
    if (!fs::exists(Log())) return ids;
    std::istringstream in(testutil::ReadFileOrDie(Log()));
    for (std::string line; std::getline(in, line);) {
      auto v = json::Parse(line);
      if (!v) continue;
      const json::Value* event = v->Find("event");
      if (event != nullptr && event->Find("id") != nullptr)
        ids.push_back(event->Find("id")->text());
    }
    return ids;
  }
  Cursor CursorOf(const std::string& id) {
    auto state = LoadState(State().string());
    EXPECT_TRUE(state);
    return state->Sessions->at(id);
  }
};

TEST_F(GrokCollectTest, SyncsOnceAndRewritesAfterARecreatedChatHistory) {
  auto s = MakeSession(Root(), "%2Fw", "S1", R"({"generated_title":"T"})");
  s.Write("chat_history.jsonl", kChat);
  auto first = Sync();
  ASSERT_FALSE(first.error) << first.error->Message();
  EXPECT_EQ(json::Marshal(first.summary),
            R"({"sessions":1,"sessions_changed":1,"events_emitted":6,"errors":0,)"
            R"("malformed_lines":1,"events_retained":6,"events_rotated_out":0,)"
            R"("retention_limited":false})");
  Cursor c = CursorOf("S1");
  EXPECT_EQ(c.Conversation, "chat_history");
  EXPECT_EQ(c.ChatLine, 5);
  EXPECT_EQ(c.Events, 6);
  EXPECT_TRUE(c.Started);
  EXPECT_GT(c.UpdatedAtMS, 0);

  auto second = Sync();
  ASSERT_FALSE(second.error);
  EXPECT_EQ(second.summary.sessions, 1);
  EXPECT_EQ(second.summary.sessions_changed, 0);
  EXPECT_EQ(second.summary.events_emitted, 0);
  auto progress = Progress(Root().string(), (Home() / "no-agent-host").string(), State().string());
  EXPECT_EQ(progress.collected, 1);
  EXPECT_EQ(progress.total, 1);

  // A shorter chat history is a new file: its lines are read again with ids
  // of their own.
  s.Write("chat_history.jsonl", R"({"type":"user","content":"again"})"
                                "\n");
  testfix::Touch(s.dir / "chat_history.jsonl", "2030-01-01T00:00:00Z");
  auto third = Sync();
  ASSERT_FALSE(third.error) << third.error->Message();
  EXPECT_EQ(third.summary.events_emitted, 1);
  c = CursorOf("S1");
  EXPECT_EQ(c.ChatRewrites, 1);
  EXPECT_EQ(c.ChatLine, 1);
  const std::vector<std::string> ids = LoggedIds();
  ASSERT_EQ(ids.size(), 7u);
  EXPECT_EQ(ids.back(), Uuid5("S1:" + s.dir.string() + ":1:1:prompt.submitted:rewrite:1"));
}

TEST_F(GrokCollectTest, DryRunLeavesTheCursorFileAlone) {
  MakeSession(Root(), "w", "S1").Write("chat_history.jsonl", kChat);
  ASSERT_FALSE(Sync().error);
  const std::string before = testutil::ReadFileOrDie(State());
  cli::StringWriter printed;
  CollectOptions o;
  o.Print = true;
  o.Out = &printed;
  o.StatePath = State().string();
  o.AgentHostDir = (Home() / "none").string();
  auto dry = CollectOnce(o);
  ASSERT_FALSE(dry.error);
  EXPECT_EQ(dry.summary.events_emitted, 6);
  EXPECT_EQ(std::count(printed.str().begin(), printed.str().end(), '\n'), 6);
  EXPECT_EQ(testutil::ReadFileOrDie(State()), before);
}

TEST_F(GrokCollectTest, NothingFoundWritesNoCursorFile) {
  auto got = Sync();
  ASSERT_FALSE(got.error);
  EXPECT_EQ(got.summary.sessions, 0);
  EXPECT_FALSE(fs::exists(State()));
}

TEST_F(GrokCollectTest, ReportedTurnsKeepTheLast256) {
  Cursor c;
  for (int i = 0; i < 257; ++i) {
    reportTurn(c, "t" + std::to_string(i), TimePoint(std::chrono::microseconds(1000 + i)));
  }
  reportTurn(c, "", TimePoint{});
  ASSERT_EQ(c.UsageTurns.size(), 256u);
  EXPECT_EQ(c.UsageTurns.front(), "t1");
  EXPECT_EQ(c.UsageUntilUS, 1256);
  auto [keys, until] = reportedTurns(c);
  EXPECT_FALSE(keys.contains("t0"));
  EXPECT_EQ(until, TimePoint(std::chrono::microseconds(1256)));
}

TEST_F(GrokCollectTest, SyncedMapOptionsFollowTheFirstFileThatKnowsTheSession) {
  const fs::path user = TempDir() / "user.json";
  const fs::path system = TempDir() / "system.json";
  testutil::WriteFileOrDie(user, R"({"version":1,"sessions":{"other":{"chat_line":3}}})");
  testutil::WriteFileOrDie(
      system, R"({"version":1,"sessions":{"S1":{"updates_line":4,"chat_rewrites":2}}})");
  testutil::WriteFileOrDie(TempDir() / "broken.json", "{");
  const std::vector<std::string> paths = {(TempDir() / "broken.json").string(), user.string(),
                                          system.string()};
  MapOptions o = SyncedMapOptions("S1", paths);
  EXPECT_EQ(o.Conversation, "updates");  // derived from the lines
  EXPECT_EQ(o.ChatRewrites, 2);
  EXPECT_EQ(o.MinUpdatesLine, 0);
  EXPECT_NE(o.Now, TimePoint{});
  MapOptions none = SyncedMapOptions("S9", paths);
  EXPECT_EQ(none.Conversation, "");
  EXPECT_EQ(none.ChatRewrites, 0);
}

TEST_F(GrokCollectTest, AgentHostSessionGivesItsStartAndTurnUsageOnce) {
  const fs::path host = Home() / ".grok/agent-host/sessions/root";
  testutil::WriteFileOrDie(host / "meta.json",
                           R"({"sessionId":"root","createdAtMs":1714557600000,)"
                           R"("updatedAtMs":1714557600000,"workspacePaths":["/w"]})");
  testutil::WriteFileOrDie(host / "usage.json", "{");
  testfix::Touch(host / "usage.json", "2024-05-01T10:00:00Z");
  CollectOptions o;
  o.Write = true;
  o.UserMode = true;
  o.StatePath = State().string();
  o.LogPath = Log().string();
  o.SessionsDir = (Home() / "none").string();
  // Unreadable usage: the start is written, the session stays uncollected.
  auto first = CollectOnce(o);
  ASSERT_FALSE(first.error) << first.error->Message();
  EXPECT_EQ(first.summary.events_emitted, 1);
  auto p = Progress(o.SessionsDir, (Home() / ".grok/agent-host").string(), State().string());
  EXPECT_EQ(p.collected, 0);
  EXPECT_EQ(p.total, 1);

  testutil::WriteFileOrDie(host / "usage.json",
                           R"({"turns":[{"turnNumber":7,"turnId":"usage:child:7",)"
                           R"("inputTokens":100,"cachedReadTokens":30,"cacheCreationTokens":10,)"
                           R"("outputTokens":5,"primaryModelId":"xai/grok-4"}]})");
  testfix::Touch(host / "usage.json", "2024-05-01T10:00:00Z");
  auto second = CollectOnce(o);
  ASSERT_FALSE(second.error) << second.error->Message();
  EXPECT_EQ(second.summary.events_emitted, 1);
  auto state = LoadState(State().string());
  ASSERT_TRUE(state);
  const AgentHostCursor& cur = state->AgentHost->at("root");
  EXPECT_EQ(cur.UsageTurns, std::vector<std::string>{"usage:child:7"});
  EXPECT_TRUE(cur.Started);
  EXPECT_EQ(cur.UpdatedAtMS, 1714557600000);
  p = Progress(o.SessionsDir, (Home() / ".grok/agent-host").string(), State().string());
  EXPECT_EQ(p.collected, 1);

  std::istringstream log(testutil::ReadFileOrDie(Log()));
  std::vector<json::Value> lines;
  for (std::string line; std::getline(log, line);) lines.push_back(*json::Parse(line));
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].Find("timestamp")->text(), "2024-05-01T10:00:00.000000000Z");
  EXPECT_EQ(lines[0].Find("event")->Find("action")->text(), "session.started");
  const json::Value& usage = lines[1];
  EXPECT_EQ(usage.Find("event")->Find("action")->text(), "token.usage");
  EXPECT_EQ(usage.Find("model")->text(), "grok-4");
  EXPECT_EQ(usage.Find("session")->Find("id")->text(), "child");
  EXPECT_EQ(usage.Find("gen_ai")->Find("usage")->Find("input_tokens")->text(), "60");
  EXPECT_EQ(usage.Find("raw")->Find("grok")->Find("source")->text(), "agent_host_usage");
  EXPECT_EQ(usage.Find("event")->Find("id")->text(), Uuid5("agent_host:child:usage:usage:child:7"));

  // Unchanged: nothing is read or written again.
  auto third = CollectOnce(o);
  EXPECT_EQ(third.summary.events_emitted, 0);
  EXPECT_EQ(third.summary.sessions_changed, 0);
}

}  // namespace
}  // namespace wispen::groksession
