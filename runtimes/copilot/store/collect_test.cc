#include "runtimes/copilot/store/collect.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>

#include "internal/runtimelog/writer/budget.h"
#include "internal/sessionsync/collect_fixture_test.h"
#include "lib/json/writer.h"
#include "lib/testutil/testutil.h"
#include "runtimes/copilot/store/collect_json.h"

namespace wispen::copilotsession {
namespace {

namespace fs = std::filesystem;
using morvellanobserve::Event;

const std::string kSession =
    R"({"type":"session.start","timestamp":"2026-07-01T10:00:00Z","data":{"sessionId":"abc","copilotVersion":"0.0.400","selectedModel":"openai/GPT-5","context":{"cwd":"/w"}}})"
    "\n"
    R"({"type":"user.message","timestamp":1782900000,"data":{"content":"first"}})"
    "\n"
    R"({"type":"assistant.message","timestamp":1782900001500,"data":{"content":"ok","messageId":"m1","outputTokens":7}})"
    "\n";
const std::string kUnfinished = R"({"type":"user.message","data":{"content":"second"}})";

class CopilotCollectTest
    : public sessionsync::testsupport::StoreCollectTest<CollectOptions, EmitEvent, CollectOnce> {
 protected:
  void SetUp() override {
    StoreCollectTest::SetUp();
    SetEnv("COPILOT_HOME", std::nullopt);
    copilot_ = TempDir() / "copilot";
    fs::create_directories(copilot_ / "session-state");
    opts_.CopilotDir = copilot_.string();
    opts_.StatePath = DefaultStatePath();
  }
  fs::path LogOf(const std::string& dir) {
    return copilot_ / "session-state" / dir / "events.jsonl";
  }
  void Write(const std::string& dir, const std::string& body, int64_t mtime_s) {
    sessionsync::testsupport::WriteWithMTime(LogOf(dir), body, mtime_s);
  }
  void Workspace(const std::string& dir, const std::string& yaml) {
    testutil::WriteFileOrDie(copilot_ / "session-state" / dir / "workspace.yaml", yaml);
  }
  Cursor CursorOf(const std::string& dir) {
    return CursorIn<&State::files>(LoadState, LogOf(dir).string());
  }

  fs::path copilot_;
};

TEST_F(CopilotCollectTest, CursorFollowsTheLog) {
  Write("s1", kSession + kUnfinished, 1000);
  auto first = Pass();
  ASSERT_FALSE(first.error) << first.error->Message();
  EXPECT_EQ(Actions(), (std::vector<std::string>{"session.started", "prompt.submitted",
                                                 "agent.message", "token.usage"}));
  EXPECT_EQ(json::Marshal(first.summary),
            R"({"sessions":1,"sessions_changed":1,"events_emitted":4,"errors":0,)"
            R"("malformed_lines":0,"partial_sessions":1,"events_retained":0,)"
            R"("events_rotated_out":0,"retention_limited":false})");
  const std::vector<std::string> first_ids = Ids();
  Cursor cur = CursorOf("s1");
  EXPECT_EQ(cur.last_line, 3);
  EXPECT_TRUE(cur.started);
  EXPECT_TRUE(cur.partial_tail);
  EXPECT_EQ(cur.mtime_unix_ms, 1000000);
  EXPECT_EQ(cur.size_bytes, static_cast<int64_t>((kSession + kUnfinished).size()));

  // Unchanged but partial: read again, nothing new.
  auto second = Pass();
  ASSERT_FALSE(second.error);
  EXPECT_TRUE(written_.empty());
  EXPECT_EQ(second.summary.partial_sessions, 1);

  // The finished line gives its prompt once.
  Write("s1", kSession + kUnfinished + "\n", 2000);
  ASSERT_FALSE(Pass().error);
  EXPECT_EQ(Actions(), (std::vector<std::string>{"prompt.submitted"}));
  EXPECT_EQ(CursorOf("s1").last_line, 4);
  EXPECT_FALSE(CursorOf("s1").partial_tail);
  auto idle = Pass();
  EXPECT_TRUE(written_.empty());
  EXPECT_EQ(idle.summary.partial_sessions, 0);

  // Rewritten smaller: mapped from line 1 again, with the same first id.
  Write("s1", kSession.substr(0, kSession.find('\n') + 1), 3000);
  ASSERT_FALSE(Pass().error);
  ASSERT_EQ(Actions(), (std::vector<std::string>{"session.started"}));
  EXPECT_EQ(written_[0].event.id, first_ids[0]);
  EXPECT_EQ(CursorOf("s1").last_line, 1);
}

TEST_F(CopilotCollectTest, CursorFileErrors) {
  Write("s1", kSession, 1000);
  testutil::WriteFileOrDie(opts_.StatePath, "{broken");
  auto got = Pass();
  ASSERT_TRUE(got.error);
  EXPECT_EQ(got.error->Message().rfind(
                "read GitHub Copilot CLI collector state " + opts_.StatePath + ": ", 0),
            0u)
      << got.error->Message();
  EXPECT_EQ(got.summary.sessions, 1);
  EXPECT_TRUE(written_.empty());
  EXPECT_EQ(testutil::ReadFileOrDie(opts_.StatePath), "{broken");

  testutil::WriteFileOrDie(opts_.StatePath, R"({"version":1})");
  ASSERT_FALSE(Pass().error);
  EXPECT_EQ(written_.size(), 4u);
  EXPECT_EQ(CursorOf("s1").last_line, 3);
}

TEST_F(CopilotCollectTest, FiltersAndWindow) {
  const fs::path here = fs::current_path();
  Write("a", kSession, 1000);
  Workspace("a", "id: abc\ncwd: " + here.string() + "/\n");
  Write("b", kSession, 2000);
  Workspace("b", "git_root: /elsewhere\n");
  Write("c", kSession, 3000);  // no workspace file
  struct Case {
    std::string session, workspace;
    std::vector<std::string> want;
  } cases[] = {
      {"", "", {"abc", "b", "c"}},
      {" abc ", "", {"abc"}},
      {"ABC", "", {}},
      {"", ".", {"abc"}},
      {"", " /elsewhere/x/.. ", {"b"}},
      {"c", ".", {}},
  };
  auto store = NewStore(copilot_.string());
  ASSERT_TRUE(store);
  auto refs = store->List();
  ASSERT_TRUE(refs);
  for (const auto& c : cases) {
    CollectOptions o;
    o.SessionID = c.session;
    o.Workspace = c.workspace;
    std::vector<std::string> ids;
    for (const auto& r : FilterRefs(*refs, o)) ids.push_back(r.ID);
    EXPECT_EQ(ids, c.want) << c.session << "|" << c.workspace;
  }

  // Nothing passes: no cursor file is made.
  opts_.SessionID = "nobody";
  auto none = Pass();
  ASSERT_FALSE(none.error);
  EXPECT_EQ(none.summary.sessions, 0);
  EXPECT_FALSE(fs::exists(opts_.StatePath));

  // The window keeps the newer ones, newest first.
  opts_.SessionID.clear();
  opts_.Since = std::chrono::system_clock::time_point(std::chrono::seconds(2000));
  auto recent = Pass();
  ASSERT_FALSE(recent.error);
  EXPECT_EQ(recent.summary.sessions, 2);
  ASSERT_EQ(written_.size(), 8u);
  EXPECT_EQ(written_[0].session->id, "abc");  // the log's own id wins over the folder's
  auto state = LoadState(opts_.StatePath);
  ASSERT_TRUE(state);
  EXPECT_EQ(state->files->size(), 2u);
  EXPECT_EQ(state->files->count(LogOf("a").string()), 0u);
}

TEST_F(CopilotCollectTest, BadLinesAndUnreadableLogs) {
  const std::string big = "{\"type\":\"user.message\",\"pad\":\"" + std::string(9000000, 'x') + "\"}\n";
  Write("bad",
        "not json\n" + big + R"({"type":"user.message","data":"text"})" + "\n" +
            R"({"type":"user.message","data":{"content":"fifth"}})" + "\n",
        1000);
  fs::create_directories(copilot_ / "session-state" / "fifo");
  ASSERT_EQ(::mkfifo(LogOf("fifo").c_str(), 0600), 0);
  Write("good", kSession, 3000);
  auto got = Pass();
  ASSERT_TRUE(got.error);
  EXPECT_EQ(got.summary.errors, 1);
  EXPECT_EQ(got.summary.malformed_lines, 3);
  EXPECT_EQ(got.summary.sessions, 3);
  EXPECT_EQ(got.summary.sessions_changed, 2);
  EXPECT_EQ(got.error->Message().rfind("GitHub Copilot CLI session fifo: ", 0), 0u)
      << got.error->Message();
  EXPECT_TRUE(errors::Is(*got.error, sys::ErrNotRegular));
  EXPECT_EQ(Actions(), (std::vector<std::string>{"prompt.submitted", "session.started",
                                                 "prompt.submitted", "agent.message",
                                                 "token.usage"}));
  EXPECT_EQ(json::Encode(*written_[0].raw.at("copilot").Find("line")), "4");
  EXPECT_EQ(CursorOf("bad").last_line, 4);
  EXPECT_EQ(CursorOf("good").last_line, 3);
  EXPECT_EQ(CursorOf("fifo").last_line, 0);
}

TEST_F(CopilotCollectTest, StoppedOrFailedEmissionResumesAtTheRecord) {
  // Line 2 gives two events: a prompt and its hand-over.
  const std::string body =
      kSession.substr(0, kSession.find('\n') + 1) +
      R"({"type":"user.message","data":{"content":"[wispen-handoff from=codex session=s-0] go"}})" +
      "\n" + R"({"type":"abort","data":{}})" + "\n";
  Write("s1", body, 1000);
  Write("s2", kSession, 2000);
  refuse_at_ = 2;  // the hand-over
  refusal_ = Error(runtimelog::writer::ErrBudgetExceeded);
  auto stopped = Pass();
  ASSERT_TRUE(stopped.error);
  EXPECT_EQ(stopped.error->Message(), "the byte budget for this backfill is spent");
  EXPECT_EQ(stopped.summary.sessions_changed, 1);
  EXPECT_EQ(stopped.summary.events_emitted, 2);
  Cursor cur = CursorOf("s1");
  EXPECT_EQ(cur.last_line, 1);
  EXPECT_TRUE(cur.started);
  EXPECT_EQ(cur.size_bytes, 0);
  auto state = LoadState(opts_.StatePath);
  EXPECT_EQ(state->files->count(LogOf("s2").string()), 0u);
  const std::string prompt_id = written_[1].event.id;

  refuse_at_ = -1;
  ASSERT_FALSE(Pass().error);
  ASSERT_GE(written_.size(), 3u);
  EXPECT_EQ(Actions()[0], "prompt.submitted");
  EXPECT_EQ(written_[0].event.id, prompt_id);
  EXPECT_EQ(written_[1].event.action, "session.handoff");
  EXPECT_EQ(written_[2].event.action, "agent.error");

  // Another failure counts as the session's error and the pass goes on.
  Write("s1", body + R"({"type":"abort","data":{}})" + "\n", 3000);
  Write("s2", kSession + R"({"type":"abort","data":{}})" + "\n", 4000);
  refuse_at_ = 0;
  refusal_ = errors::Errorf("disk full");
  auto failed = Pass();
  ASSERT_TRUE(failed.error);
  EXPECT_EQ(failed.error->Message(), "GitHub Copilot CLI session s1: disk full");
  EXPECT_EQ(failed.summary.errors, 1);
  EXPECT_EQ(Actions(), (std::vector<std::string>{"agent.error"}));
  EXPECT_EQ(CursorOf("s1").last_line, 3);
  EXPECT_EQ(CursorOf("s2").last_line, 4);
}

TEST_F(CopilotCollectTest, UsageIsNotRepeatedByLaterPasses) {
  const std::string start =
      R"({"type":"session.start","data":{"startTime":"2026-07-01T00:00:00Z","selectedModel":"gpt-5"}})"
      "\n";
  const std::string shutdown1 =
      R"({"type":"session.shutdown","data":{"totalNanoAiu":100000000000,"modelMetrics":{"gpt-5":{"usage":{"inputTokens":1000,"outputTokens":200}}}}})"
      "\n";
  const std::string shutdown2 =
      R"({"type":"session.shutdown","data":{"totalNanoAiu":150000000000,"modelMetrics":{"gpt-5":{"usage":{"inputTokens":1500,"outputTokens":300}}}}})"
      "\n";
  Write("s1", start + shutdown1, 1000);
  ASSERT_FALSE(Pass().error);
  ASSERT_EQ(Actions(), (std::vector<std::string>{"session.started", "token.usage"}));
  EXPECT_EQ(written_[1].gen_ai->usage->cost_usd, 1.0);
  Write("s1",
        start + shutdown1 + R"({"type":"assistant.message","data":{"outputTokens":60}})" + "\n" +
            shutdown2,
        2000);
  ASSERT_FALSE(Pass().error);
  ASSERT_EQ(Actions(), (std::vector<std::string>{"token.usage", "token.usage"}));
  EXPECT_EQ(written_[1].gen_ai->usage->input_tokens, 500);
  EXPECT_EQ(written_[1].gen_ai->usage->output_tokens, 40);
  EXPECT_EQ(written_[1].gen_ai->usage->cost_usd, 0.5);
}

TEST_F(CopilotCollectTest, PrintModeKeepsNoCursor) {
  Write("s1", kSession, 1000);
  testutil::WriteFileOrDie(opts_.StatePath, "{broken");
  cli::StringWriter out;
  opts_.Print = true;
  opts_.Out = &out;
  for (int i = 0; i < 2; ++i) {
    auto got = CollectOnce(opts_);
    ASSERT_FALSE(got.error) << got.error->Message();
    EXPECT_EQ(got.summary.events_emitted, 4);
  }
  EXPECT_EQ(std::count(out.str().begin(), out.str().end(), '\n'), 8);
  EXPECT_NE(out.str().find(R"("action":"prompt.submitted")"), std::string::npos);
  EXPECT_EQ(testutil::ReadFileOrDie(opts_.StatePath), "{broken");
}

}  // namespace
}  // namespace wispen::copilotsession

namespace wispen::copilotsession {
namespace {

// The older flat form, one session-state/<id>.jsonl per session (a fixture
// in the shape such a file has): its session is collected like a folder's,
// once, and a second pass adds nothing.
TEST_F(CopilotCollectTest, FlatSessionFileIsCollected) {
  const fs::path flat = copilot_ / "session-state" / "5d0c3e2a-1b7f-4c1e-9a55-0f2e8b6d4c11.jsonl";
  fs::copy_file(std::string(WISPEN_SOURCE_DIR) + "/runtimes/copilot/testdata/flat-session.jsonl",
                flat);
  auto first = Pass();
  ASSERT_FALSE(first.error) << first.error->Message();
  EXPECT_EQ(first.summary.sessions, 1);
  EXPECT_EQ(Actions(), (std::vector<std::string>{"session.started", "prompt.submitted",
                                                 "tool.invoked", "file.read",
                                                 "agent.message"}));
  for (const Event& e : written_) {
    EXPECT_EQ(e.session->id, "5d0c3e2a-1b7f-4c1e-9a55-0f2e8b6d4c11") << e.event.action;
    EXPECT_EQ(e.harness.name, "copilot_cli");
  }
  EXPECT_EQ(written_[2].gen_ai->tool->call->id, "tooluse_flat0001");
  auto state = LoadState(opts_.StatePath);
  ASSERT_TRUE(state);
  EXPECT_EQ((*state->files)[flat.string()].last_line, 9);
  auto second = Pass();
  ASSERT_FALSE(second.error);
  EXPECT_TRUE(written_.empty());
}

// Session logs whose lines are decoded on several threads, in chunks their
// records cross, are synced into the log one thread writes, byte for byte,
// with the same cursors and counts: several sessions, tool runs, blank,
// malformed and over-long lines, and a last line still being written.
TEST_F(CopilotCollectTest, DecodingOnSeveralThreadsWritesTheSameLog) {
  for (int f = 0; f < 3; ++f) {
    std::string body = R"({"type":"session.start","timestamp":"2026-07-01T10:00:00Z","data":{"sessionId":"s)" +
                       std::to_string(f) +
                       R"(","copilotVersion":"0.0.400","selectedModel":"openai/GPT-5","context":{"cwd":"/w"}}})" "\n";
    for (int n = 0; n < 150; ++n) {
      const std::string k = std::to_string(f) + "-" + std::to_string(n);
      const std::string ts = R"("timestamp":)" + std::to_string(1782900000000 + n * 1000);
      body += R"({"type":"user.message",)" + ts + R"(,"data":{"content":"step )" + k + " " +
              std::string(static_cast<size_t>(n * 7 % 300), 'p') + R"("}})" "\n";
      body += R"({"type":"assistant.message",)" + ts + R"(,"data":{"content":"ok )" + k + R"(","messageId":"m-)" + k +
              R"(","outputTokens":)" + std::to_string(7 + n) + R"(,"toolRequests":[{"toolCallId":"c-)" + k +
              R"(","name":"bash","arguments":{"command":"make )" + k + R"("}}]}})" "\n";
      body += R"({"type":"tool.execution_complete",)" + ts + R"(,"data":{"toolCallId":"c-)" + k +
              R"(","success":true,"result":{"content":"built )" + std::string(static_cast<size_t>(n * 13 % 900), 'o') +
              R"("}}})" "\n";
      if (n % 23 == 0) body += "{not json\n\n  \r\n";
    }
    if (f == 1) {
      body += std::string(kMaxLineBytes + 10, 'x') + "\n" +
              R"({"type":"user.message","timestamp":1782990000000,"data":{"content":"after"}})" "\n";
    }
    if (f == 2) body += kUnfinished;
    Write("s" + std::to_string(f), body, 1000 + f);
  }
  ExpectSameLogOnSeveralThreads(100'000);
}

}  // namespace
}  // namespace wispen::copilotsession
