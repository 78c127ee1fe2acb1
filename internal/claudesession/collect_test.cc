#include "internal/claudesession/collect.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "internal/endpoint/writer/budget.h"
#include "internal/endpoint/writer/retention.h"
#include "internal/endpoint/writer/writer.h"
#include "pkg/morvellanobserve/dedupe.h"
#include "lib/testutil/testutil.h"

namespace wispen::claudesession {
namespace {

namespace fs = std::filesystem;
using morvellanobserve::Event;

std::string Fixture() {
  return testutil::ReadFileOrDie(fs::path(WISPEN_TESTDATA_DIR) / "session.jsonl");
}

class CollectTest : public testutil::TempHomeTest {
 protected:
  void SetUp() override {
    TempHomeTest::SetUp();
    projects_ = TempDir() / "projects";
    opts_.ProjectsDir = projects_.string();
    opts_.StatePath = DefaultStatePath();
    opts_.Write = true;
    opts_.UserMode = true;
  }
  void Write(const std::string& rel, const std::string& body, int64_t mtime_s) {
    fs::create_directories((projects_ / rel).parent_path());
    testutil::WriteFileOrDie(projects_ / rel, body);
    struct timespec times[2] = {{mtime_s, 0}, {mtime_s, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, (projects_ / rel).c_str(), times, 0), 0);
  }
  sessionsync::Collected<Summary> Pass() {
    testutil::Override append{sessionsync::AppendEvent,
                              [&](const Event& e, const sessionsync::AppendOptions&) -> Status {
                                if (refuse_after_ >= 0 && accepted_ >= refuse_after_) {
                                  return Error(*refusal_);
                                }
                                ++accepted_;
                                written_.push_back(e);
                                return {};
                              }};
    return CollectOnce(opts_);
  }
  std::vector<std::string> Actions() const {
    std::vector<std::string> out;
    for (const auto& e : written_) out.push_back(e.event.action);
    return out;
  }

  fs::path projects_;
  CollectOptions opts_;
  std::vector<Event> written_;
  int refuse_after_ = -1;
  int accepted_ = 0;
  const errors::Sentinel* refusal_ = nullptr;
};

TEST_F(CollectTest, EmptyStoreWritesNoCursorFile) {
  auto got = Pass();
  EXPECT_FALSE(got.error);
  EXPECT_EQ(json::Marshal(got.summary),
            R"({"sessions":0,"sessions_changed":0,"events_emitted":0,"errors":0,)"
            R"("malformed_lines":0,"partial_sessions":0,"events_retained":0,)"
            R"("events_rotated_out":0,"retention_limited":false,"sessions_pending":0})");
  EXPECT_FALSE(fs::exists(opts_.StatePath));
}

TEST_F(CollectTest, PassesEmitOnlyWhatIsNew) {
  const std::string body = Fixture();
  Write("-home-dev-repo/s-1.jsonl", body, 1000);
  auto first = Pass();
  ASSERT_FALSE(first.error) << first.error->Message();
  EXPECT_EQ(first.summary.sessions, 1);
  EXPECT_EQ(first.summary.sessions_changed, 1);
  EXPECT_EQ(first.summary.events_emitted, 12);
  EXPECT_EQ(first.summary.malformed_lines, 1);
  EXPECT_EQ(first.summary.partial_sessions, 1);
  auto state = LoadState(opts_.StatePath);
  ASSERT_TRUE(state);
  const Cursor& cur = state->files->at((projects_ / "-home-dev-repo/s-1.jsonl").string());
  EXPECT_EQ(cur.last_line, 9);
  EXPECT_EQ(cur.size_bytes, static_cast<int64_t>(body.size()));
  EXPECT_EQ(cur.mtime_unix_ms, 1000000);
  EXPECT_TRUE(cur.started);

  auto second = Pass();
  ASSERT_FALSE(second.error);
  EXPECT_EQ(second.summary.events_emitted, 0);
  EXPECT_EQ(second.summary.sessions_changed, 0);
  EXPECT_EQ(second.summary.malformed_lines, 0);  // the file was not read

  // The partial last line is completed: only its prompt comes now.
  Write("-home-dev-repo/s-1.jsonl", body + "ten\"}}\n", 2000);
  auto third = Pass();
  ASSERT_FALSE(third.error);
  EXPECT_EQ(third.summary.events_emitted, 1);
  EXPECT_EQ(written_.back().event.action, "prompt.submitted");
  EXPECT_EQ(written_.back().prompt->text, "half written");
  EXPECT_EQ(written_.back().event.id, ClaudeEventID("u-4:prompt"));

  // Truncated to a smaller file: read again from line 1 with a fresh start.
  Write("-home-dev-repo/s-1.jsonl", body.substr(0, body.find('\n') + 1), 3000);
  auto shrunk = Pass();
  ASSERT_FALSE(shrunk.error);
  EXPECT_EQ(shrunk.summary.events_emitted, 2);
  EXPECT_EQ(written_[written_.size() - 2].event.action, "session.started");
}

TEST_F(CollectTest, RefusalKeepsTheSafeLine) {
  Write("p/s-1.jsonl", Fixture(), 1000);
  refuse_after_ = 4;  // line 1 (two events) and two of line 2's four events
  refusal_ = &sys::ErrPermission;
  auto first = Pass();
  ASSERT_TRUE(first.error);
  EXPECT_EQ(first.summary.errors, 1);
  EXPECT_NE(first.error->Message().find("Claude session s-1: "), std::string::npos);
  auto state = LoadState(opts_.StatePath);
  ASSERT_TRUE(state);
  const Cursor& cur = state->files->at((projects_ / "p/s-1.jsonl").string());
  EXPECT_EQ(cur.last_line, 1);
  EXPECT_EQ(cur.size_bytes, 0);
  EXPECT_TRUE(cur.started);

  refuse_after_ = -1;
  written_.clear();
  auto rest = Pass();
  ASSERT_FALSE(rest.error);
  ASSERT_EQ(written_.size(), 10u);  // line 2 again, with the same ids
  EXPECT_EQ(written_[0].event.id, ClaudeEventID("a-1:tool.invoked.2"));
}

TEST_F(CollectTest, RetentionStopCountsPending) {
  Write("p/a.jsonl", Fixture(), 1000);
  Write("p/b.jsonl", Fixture(), 2000);
  Write("p/c.jsonl", Fixture(), 3000);
  refuse_after_ = 13;
  refusal_ = &endpoint::writer::ErrLocalViewFull;
  auto got = Pass();
  ASSERT_TRUE(got.error);
  EXPECT_TRUE(got.summary.retention_limited);
  EXPECT_EQ(got.summary.sessions_pending, 2);
  EXPECT_EQ(got.summary.errors, 0);
  EXPECT_EQ(got.summary.sessions_changed, 2);
  EXPECT_EQ(
      got.error->Message().rfind("stopped after 13 events with 2 Claude session(s) pending: ", 0),
      0u);
}

TEST_F(CollectTest, PrintingWritesNothingAndRepeats) {
  Write("p/s-1.jsonl", Fixture(), 1000);
  cli::StringWriter out;
  opts_.Print = true;
  opts_.Write = false;
  opts_.StatePath.clear();
  opts_.Out = &out;
  int sanitised = 0;
  testutil::Override sanitize{sessionsync::SanitizeForPrint, [&](Event& e) -> Status {
                                ++sanitised;
                                e.message = "sanitised";
                                return {};
                              }};
  EXPECT_FALSE(Pass().error);
  EXPECT_FALSE(Pass().error);
  EXPECT_TRUE(written_.empty());
  EXPECT_FALSE(fs::exists(DefaultStatePath()));
  const std::string text = out.str();
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 24);
  // Every printed event went through the sanitiser first.
  EXPECT_EQ(sanitised, 24);
  size_t marked = 0;
  for (size_t at = text.find(R"("message":"sanitised")"); at != std::string::npos;
       at = text.find(R"("message":"sanitised")", at + 1)) {
    ++marked;
  }
  EXPECT_EQ(marked, 24u);
}

TEST_F(CollectTest, StoreFixtureSyncsOnceThenOnlyWhatIsAppended) {
  fs::copy(fs::path(WISPEN_TESTDATA_DIR) / "store", projects_, fs::copy_options::recursive);
  const fs::path sub = projects_ / "-home-dev-repo" / "s-2" / "subagents" / "agent-a1b2.jsonl";
  auto first = Pass();
  ASSERT_FALSE(first.error) << first.error->Message();
  EXPECT_EQ(first.summary.sessions, 2);
  EXPECT_EQ(first.summary.sessions_changed, 2);
  EXPECT_EQ(first.summary.events_emitted, 23);  // 18 of the session, 5 of its sub-agent
  EXPECT_EQ(first.summary.malformed_lines, 0);
  size_t contexts = 0;
  for (const auto& e : written_) contexts += e.event.action == "session.context" ? 1 : 0;
  EXPECT_EQ(contexts, 13u);
  auto ids = [&] {
    std::vector<std::string> out;
    for (const auto& e : written_) out.push_back(e.event.id);
    return out;
  };
  std::vector<std::string> before = ids();
  EXPECT_NE(std::find(before.begin(), before.end(), ClaudeEventID("g-3:tool.result.0")),
            before.end());
  EXPECT_NE(
      std::find(before.begin(), before.end(), ClaudeEventID("c-15:session.context:hook_success")),
      before.end());

  auto second = Pass();
  ASSERT_FALSE(second.error);
  EXPECT_EQ(second.summary.events_emitted, 0);

  testutil::WriteFileOrDie(
      sub,
      testutil::ReadFileOrDie(sub) +
          R"({"type":"assistant","uuid":"g-4","isSidechain":true,"sessionId":"s-2","agentId":"a1b2","message":{"id":"msg_g4","content":[{"type":"text","text":"Found it."}]}})"
          "\n");
  written_.clear();
  auto third = Pass();
  ASSERT_FALSE(third.error);
  EXPECT_EQ(third.summary.sessions_changed, 1);
  ASSERT_EQ(Actions(), std::vector<std::string>{"agent.message"});
  EXPECT_EQ(written_[0].event.id, ClaudeEventID("g-4:agent.message"));
  EXPECT_EQ(written_[0].gen_ai->agent->name, "test-runner");
}

// Secrets in a prompt, a command and a tool result (and text inside an
// attached image) are redacted before they reach the log or the printout.
TEST_F(CollectTest, SecretsNeverReachTheLogOrThePrintout) {
  const std::string token = "ghp_aBcDeFgHiJkLmNoPqRsTuVwXyZ0123456789";
  const std::string body =
      R"({"type":"user","uuid":"u-1","sessionId":"s","message":{"role":"user","content":"use )" +
      token +
      R"( to push"}})"
      "\n" +
      R"({"type":"assistant","uuid":"a-1","sessionId":"s","message":{"content":[{"type":"tool_use","id":"t1","name":"Bash","input":{"command":"git push https://x:)" +
      token +
      R"(@github.com/o/r"}}]}})"
      "\n" +
      R"({"type":"user","uuid":"u-2","sessionId":"s","message":{"role":"user","content":[{"type":"tool_result","tool_use_id":"t1","content":"remote: token )" +
      token +
      R"( accepted"}]}})"
      "\n";
  Write("p/s.jsonl", body, 1000);
  const fs::path log = TempDir() / "runtime.jsonl";
  opts_.LogPath = log.string();
  auto got = CollectOnce(opts_);  // the real log writer
  ASSERT_FALSE(got.error) << got.error->Message();
  EXPECT_EQ(got.summary.events_emitted, 4);
  const std::string written = testutil::ReadFileOrDie(log);
  EXPECT_NE(written.find("command.executed"), std::string::npos);
  EXPECT_EQ(written.find(token), std::string::npos);
  EXPECT_EQ(written.find("aBcDeFgHiJkLmNoPqRsTuVwXyZ0123456789"), std::string::npos);

  cli::StringWriter out;
  opts_.Print = true;
  opts_.Write = false;
  opts_.StatePath.clear();
  opts_.LogPath.clear();
  opts_.Out = &out;
  ASSERT_FALSE(CollectOnce(opts_).error);
  EXPECT_NE(out.str().find("prompt.submitted"), std::string::npos);
  EXPECT_EQ(out.str().find(token), std::string::npos);
}

// A refused usage event pulls the cursor back before the response's first
// record, so the next pass reports the whole figures, not just their growth.
TEST_F(CollectTest, RefusedUsagePullsTheCursorBack) {
  auto assistant = [](int n, int out) {
    return fmt::format(
        R"({{"type":"assistant","uuid":"a-{}","sessionId":"s","requestId":"r","message":{{"id":"m","usage":{{"output_tokens":{}}},"content":[{{"type":"text","text":"part {}"}}]}}}})",
        n, out, n);
  };
  Write("p/s.jsonl",
        R"({"type":"user","uuid":"u-1","sessionId":"s","message":{"content":"hi"}})"
        "\n" +
            assistant(2, 10) + "\n" + assistant(3, 25) + "\n" +
            R"({"type":"user","uuid":"u-4","sessionId":"s","message":{"content":"next"}})"
            "\n",
        1000);
  refuse_after_ = 4;  // start, prompt, both messages; the usage of line 3 is refused
  refusal_ = &sys::ErrPermission;
  ASSERT_TRUE(Pass().error);
  auto state = LoadState(opts_.StatePath);
  ASSERT_TRUE(state);
  EXPECT_EQ(state->files->at((projects_ / "p/s.jsonl").string()).last_line, 1);

  refuse_after_ = -1;
  written_.clear();
  ASSERT_FALSE(Pass().error);
  ASSERT_EQ(Actions(), (std::vector<std::string>{"agent.message", "agent.message", "token.usage",
                                                 "prompt.submitted"}));
  EXPECT_EQ(written_[2].gen_ai->usage->output_tokens, 25);
  EXPECT_EQ(written_[2].event.id, ClaudeEventID(std::string("response:m\0r:usage", 18)));
}
// The sync appends in batches held under the log lock; what lands in the log
// and in the cursors is what appending event by event gives, also when the
// byte budget stops the pass in the middle of a session.
TEST_F(CollectTest, BatchedSyncWritesWhatEventByEventAppendsWrite) {
  fs::copy(fs::path(WISPEN_TESTDATA_DIR) / "store", projects_, fs::copy_options::recursive);
  Write("-w/long.jsonl", Fixture(), 1700000000);
  for (int64_t limit : {int64_t{1} << 30, int64_t{9000}}) {
    SCOPED_TRACE(limit);
    auto run = [&](const std::string& name, bool one_by_one) {
      morvellanobserve::ResetDedupeTailCache();
      CollectOptions o = opts_;
      o.LogPath = (TempDir() / name / "runtime.jsonl").string();
      o.StatePath = (TempDir() / name / "claude.json").string();
      o.Budget = endpoint::writer::NewBudget(limit);
      std::optional<testutil::Override<decltype(sessionsync::AppendEvent)>> alone;
      if (one_by_one) {
        alone.emplace(sessionsync::AppendEvent,
                      [](const Event& e, const sessionsync::AppendOptions& a) -> Status {
                        return sessionsync::DefaultAppendEvent(e, a);
                      });
      }
      auto got = CollectOnce(o);
      EXPECT_EQ(got.error.has_value(), limit < (int64_t{1} << 30));
      return std::pair{testutil::ReadFileOrDie(o.LogPath), testutil::ReadFileOrDie(o.StatePath)};
    };
    const std::string tag = std::to_string(limit);
    auto [batched_log, batched_state] = run("batched-" + tag, false);
    auto [alone_log, alone_state] = run("alone-" + tag, true);
    EXPECT_FALSE(batched_log.empty());
    EXPECT_EQ(batched_log, alone_log);
    EXPECT_EQ(batched_state, alone_state);
  }
}

}  // namespace
}  // namespace wispen::claudesession
