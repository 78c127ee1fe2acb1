#include "runtimes/grok/store/collect.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "internal/sessionsync/collect_fixture_test.h"
#include "lib/json/mapping.h"
#include "lib/sys/sys.h"
#include "lib/testutil/logged.h"
#include "lib/testutil/testutil.h"
#include "runtimes/grok/store/collect_json.h"
#include "runtimes/grok/store/legacy_fixture_test.h"
#include "runtimes/grok/store/store_json.h"
#include "runtimes/grok/store/turn_store_fixture_test.h"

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
  // A writing sweep of the pre-2.0 store under the home.
  CollectOptions WritingOptions() const {
    CollectOptions o;
    o.Write = true;
    o.UserMode = true;
    o.SessionsDir = Root().string();
    return o;
  }
  // A sync whose write number `fail_at` fails ("disk full"): the sync
  // reports it and the log holds the writes before it.
  static void SyncFailingAtWrite(const CollectOptions& o, size_t fail_at) {
    size_t appended = 0;
    {
      testutil::Override append{
          sessionsync::AppendEvent,
          [&](const morvellanobserve::Event& e, const sessionsync::AppendOptions& a) -> Status {
            if (++appended == fail_at) return errors::New("disk full");
            return sessionsync::DefaultAppendEvent(e, a);
          }};
      auto failed = CollectOnce(o);
      ASSERT_TRUE(failed.error);
      EXPECT_NE(failed.error->Message().find("disk full"), std::string::npos);
    }
    EXPECT_EQ(testutil::LoggedEventIds(o.LogPath).size(), fail_at - 1);
  }
  // The cursor file and log NAME.json and NAME.jsonl in the temporary folder.
  void UseFilesNamed(CollectOptions& o, const std::string& name) const {
    o.StatePath = (TempDir() / (name + ".json")).string();
    o.LogPath = (TempDir() / (name + ".jsonl")).string();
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

// 2024-05-01T10:00:00Z and the sweep's clock five minutes later.
constexpr int64_t kHostMS = 1714557600000;
TimePoint SweepNow() { return TimePoint(std::chrono::milliseconds(kHostMS + 5 * 60000)); }

// An agent-host session "root" with a two-record transcript, a usage turn
// t1 and a turn store listing t1 as ended; files dated kHostMS.
void MakeHostSession(const fs::path& home) {
  const fs::path host = home / ".grok/agent-host";
  const fs::path dir = host / "sessions/root";
  testutil::WriteFileOrDie(dir / "meta.json",
                           R"({"sessionId":"root","createdAtMs":1714557600000,)"
                           R"("updatedAtMs":1714557600000,"workspacePaths":["/w"]})");
  testutil::WriteFileOrDie(dir / "usage.json",
                           R"({"turns":[{"turnNumber":1,"turnId":"t1","inputTokens":10,)"
                           R"("outputTokens":2,"endedAt":"2024-05-01T10:00:30Z"}]})");
  const fs::path transcript = host / "projects/p/agent-transcripts/root/root.jsonl";
  testutil::WriteFileOrDie(transcript, R"({"role":"user","text":" fix it "})"
                                       "\n"
                                       R"({"role":"assistant","text":"done"})"
                                       "\n");
  testfix::TurnStore::Of({{"t1", "fix it", true, "", kHostMS + 30000}}).Write(dir);
  testfix::Touch(dir / "usage.json", "2024-05-01T10:00:00Z");
  testfix::Touch(transcript, "2024-05-01T10:00:00Z");
}

TEST_F(GrokCollectTest, ALockedTurnStoreHoldsTheTranscriptUntilTheNextSync) {
  testutil::Override now{sys::Now, [] { return SweepNow(); }};
  MakeHostSession(Home());
  const fs::path db = Home() / ".grok/agent-host/sessions/root/session.sqlite";
  const fs::path ready = TempDir() / "locked";
  const fs::path script = TempDir() / "lock.py";
  testutil::WriteFileOrDie(script,
                           "import sqlite3, sys\n"
                           "c = sqlite3.connect(sys.argv[1], isolation_level=None)\n"
                           "c.execute('BEGIN EXCLUSIVE')\n"
                           "open(sys.argv[2], 'w').close()\n"
                           "sys.stdin.read()\n"
                           "c.execute('ROLLBACK')\n");
  const std::string cmd =
      fmt::format("python3 '{}' '{}' '{}'", script.string(), db.string(), ready.string());
  FILE* writer = ::popen(cmd.c_str(), "w");
  ASSERT_NE(writer, nullptr);
  for (int i = 0; i < 3000 && !fs::exists(ready); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(fs::exists(ready)) << "the writer did not take its lock";

  CollectOptions o;
  o.Write = true;
  o.UserMode = true;
  o.StatePath = State().string();
  o.LogPath = Log().string();
  o.SessionsDir = (Home() / "none").string();
  // The failed store holds the whole transcript; the start and the usage
  // are written, and the session stays uncollected.
  auto locked = CollectOnce(o);
  ASSERT_FALSE(locked.error) << locked.error->Message();
  EXPECT_EQ(locked.summary.events_emitted, 2);
  EXPECT_EQ(locked.summary.errors, 0);
  auto p = Progress(o.SessionsDir, (Home() / ".grok/agent-host").string(), State().string());
  EXPECT_EQ(p.collected, 0);
  ASSERT_EQ(::pclose(writer), 0);

  auto next = CollectOnce(o);
  ASSERT_FALSE(next.error) << next.error->Message();
  EXPECT_EQ(next.summary.events_emitted, 2);
  p = Progress(o.SessionsDir, (Home() / ".grok/agent-host").string(), State().string());
  EXPECT_EQ(p.collected, 1);
  std::istringstream log(testutil::ReadFileOrDie(Log()));
  std::vector<std::string> seen;
  for (std::string line; std::getline(log, line);) {
    auto v = json::Parse(line);
    ASSERT_TRUE(v);
    const json::Value* prompt = v->Find("prompt");
    const json::Value* id = prompt == nullptr ? nullptr : prompt->Find("id");
    seen.push_back(v->Find("event")->Find("action")->text() + "/" +
                   (id == nullptr ? "" : id->text()));
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"session.started/", "token.usage/t1",
                                            "prompt.submitted/t1", "agent.message/t1"}));
}

TEST_F(GrokCollectTest, AKilledSyncLeavesEachEventOnce) {
  testutil::Override now{sys::Now, [] { return SweepNow(); }};
  MakeHostSession(Home());
  auto legacy = MakeSession(Root(), "w", "S1");
  legacy.Write("chat_history.jsonl", kChat);
  legacy.Write("events.jsonl",
               R"({"type":"turn_started","ts":"2024-05-01T10:00:00Z"})"
               "\n"
               R"({"type":"permission_resolved","ts":"2024-05-01T10:00:01Z","decision":"approve",)"
               R"("tool_name":"bash"})"
               "\n"
               R"({"type":"yolo_toggled","ts":"2024-05-01T10:00:05Z","session_id":"S1"})"
               "\n");
  CollectOptions o = WritingOptions();
  auto run = [&](const std::string& name) { UseFilesNamed(o, name); };
  run("clean");
  ASSERT_FALSE(CollectOnce(o).error);
  const auto clean = testutil::LoggedEventIds(o.LogPath);
  // Four events of the agent-host session, then the pre-2.0 session's start,
  // chat and lifecycle events.
  ASSERT_EQ(clean.size(), 12u);
  for (int kill_after : {1, 4, 5, 6, 9, 11}) {
    SCOPED_TRACE(kill_after);
    run("killed-" + std::to_string(kill_after));
    ASSERT_TRUE(sessionsync::testsupport::PassKilledAfterAppends(kill_after,
                                                                 [&] { (void)CollectOnce(o); }));
    auto rerun = CollectOnce(o);
    ASSERT_FALSE(rerun.error) << rerun.error->Message();
    const auto ids = testutil::LoggedEventIds(o.LogPath);
    EXPECT_EQ(std::multiset<std::string>(ids.begin(), ids.end()),
              std::multiset<std::string>(clean.begin(), clean.end()));
  }
}

TEST_F(GrokCollectTest, AFailedWriteMidSessionResumesWithEachEventOnce) {
  // Events are written while the session is mapped; a write that fails
  // stops the writing, the rest of the mapping only moves the cursor's
  // marks, and the next sync writes exactly what is missing.
  testutil::Override now{sys::Now, [] { return SweepNow(); }};
  auto legacy = MakeSession(Root(), "w", "S1");
  legacy.Write("chat_history.jsonl", kChat);
  legacy.Write("events.jsonl",
               R"({"type":"permission_resolved","ts":"2024-05-01T10:00:01Z","decision":"approve",)"
               R"("tool_name":"bash"})"
               "\n"
               R"({"type":"yolo_toggled","ts":"2024-05-01T10:00:05Z","session_id":"S1"})"
               "\n");
  CollectOptions o = WritingOptions();
  o.AgentHostDir = (Home() / "no-agent-host").string();
  auto use = [&](const std::string& name) { UseFilesNamed(o, name); };
  use("clean");
  ASSERT_FALSE(CollectOnce(o).error);
  const auto clean = testutil::LoggedEventIds(o.LogPath);
  // The session start, the prompt (chat line 1), two lifecycle rows, three
  // events of chat line 3 and one of line 4. A failure inside a line's
  // events repeats that whole line on the next sync, so the failures here
  // fall on the first event of a line.
  ASSERT_EQ(clean.size(), 8u);
  for (size_t fail_at : {1, 2, 3, 4, 5, 8}) {
    SCOPED_TRACE(fail_at);
    use("failed-" + std::to_string(fail_at));
    SyncFailingAtWrite(o, fail_at);
    auto rerun = CollectOnce(o);
    ASSERT_FALSE(rerun.error) << rerun.error->Message();
    const auto ids = testutil::LoggedEventIds(o.LogPath);
    EXPECT_EQ(std::multiset<std::string>(ids.begin(), ids.end()),
              std::multiset<std::string>(clean.begin(), clean.end()));
  }
}

TEST_F(GrokCollectTest, AFailedWriteInsideAChatLineResumesWithEachEventOnce) {
  // Chat line 3 makes three events (reasoning, message, tool call). A write
  // that fails on its second or third event leaves the cursor below line 3,
  // so the next sync maps the whole line again: the events of it that were
  // written must be passed over, not written a second time.
  testutil::Override now{sys::Now, [] { return SweepNow(); }};
  MakeSession(Root(), "w", "S1").Write("chat_history.jsonl", kChat);
  CollectOptions o = WritingOptions();
  o.AgentHostDir = (Home() / "no-agent-host").string();
  UseFilesNamed(o, "clean");
  ASSERT_FALSE(CollectOnce(o).error);
  const auto clean = testutil::LoggedEventIds(o.LogPath);
  // The session start, the prompt, three events of line 3, one of line 4.
  ASSERT_EQ(clean.size(), 6u);
  for (size_t fail_at : {4, 5}) {
    SCOPED_TRACE(fail_at);
    UseFilesNamed(o, "failed-" + std::to_string(fail_at));
    SyncFailingAtWrite(o, fail_at);
    for (int sync = 0; sync < 2; ++sync) {
      auto rerun = CollectOnce(o);
      ASSERT_FALSE(rerun.error) << rerun.error->Message();
    }
    const auto ids = testutil::LoggedEventIds(o.LogPath);
    EXPECT_EQ(std::multiset<std::string>(ids.begin(), ids.end()),
              std::multiset<std::string>(clean.begin(), clean.end()));
  }
}

}  // namespace
}  // namespace wispen::groksession
