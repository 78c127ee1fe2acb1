#include "runtimes/codex/store/collect.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <fmt/format.h>

#include "internal/runtimelog/writer/budget.h"
#include "internal/runtimelog/writer/retention.h"
#include "internal/sessionsync/collect_fixture_test.h"
#include "internal/sessionsync/killed_pass_test.h"
#include "internal/sessionsync/pass.h"
#include "lib/testutil/logged.h"
#include "lib/testutil/testutil.h"
#include "pkg/morvellanobserve/dedupe/dedupe.h"

namespace wispen::codexsession {
namespace {

namespace fs = std::filesystem;
using morvellanobserve::Event;

std::string Fixture() {
  return testutil::ReadFileOrDie(fs::path(WISPEN_SOURCE_DIR "/runtimes/codex/store/testdata") / "rollout.jsonl");
}

std::string Line(const std::string& type, const std::string& payload) {
  return R"({"type":")" + type + R"(","payload":)" + payload + "}\n";
}

class CollectTest : public sessionsync::testsupport::EmitRecordingTest {
 protected:
  void SetUp() override {
    TempHomeTest::SetUp();
    SetEnv("CODEX_HOME", std::nullopt);
    codex_ = TempDir() / "codex";
    fs::create_directories(codex_ / "sessions");
    opts_.CodexDir = codex_.string();
    opts_.StatePath = DefaultStatePath();
    opts_.Write = true;
    opts_.UserMode = true;
  }
  fs::path Write(const std::string& name, const std::string& body, int64_t mtime_s) {
    fs::path p = codex_ / "sessions" / name;
    sessionsync::testsupport::WriteWithMTime(p, body, mtime_s);
    return p;
  }
  void Append(const std::string& name, const std::string& more, int64_t mtime_s) {
    fs::path p = codex_ / "sessions" / name;
    Write(name, testutil::ReadFileOrDie(p) + more, mtime_s);
  }
  sessionsync::Collected<Summary> Pass() {
    auto emit = RecordEmits(EmitEvent);
    return CollectOnce(opts_);
  }
  Cursor CursorOf(const std::string& name) {
    auto state = LoadState(opts_.StatePath);
    EXPECT_TRUE(state);
    return (*state->files)[(codex_ / "sessions" / name).string()];
  }

  fs::path codex_;
  CollectOptions opts_;
};

TEST_F(CollectTest, NothingAdmittedWritesNoCursorFile) {
  auto got = Pass();
  EXPECT_FALSE(got.error);
  EXPECT_EQ(json::Marshal(got.summary),
            R"({"sessions":0,"sessions_changed":0,"events_emitted":0,"errors":0,)"
            R"("malformed_lines":0,"partial_sessions":0,"events_retained":0,)"
            R"("events_rotated_out":0,"retention_limited":false})");
  EXPECT_FALSE(fs::exists(opts_.StatePath));
}

TEST_F(CollectTest, FixtureSyncsOnceAndAppendedMessageEmitsOnce) {
  Write("r.jsonl", Fixture(), 1000);
  auto first = Pass();
  ASSERT_FALSE(first.error) << first.error->Message();
  EXPECT_EQ(Actions(),
            (std::vector<std::string>{"session.started", "prompt.submitted", "tool.invoked",
                                      "command.executed", "session.status"}));
  EXPECT_EQ(written_[3].severity, "medium");
  EXPECT_EQ(written_[1].model, "gpt-5");
  EXPECT_EQ(first.summary.sessions_changed, 1);
  EXPECT_EQ(first.summary.events_emitted, 5);
  Cursor cur = CursorOf("r.jsonl");
  EXPECT_EQ(cur.last_line, 6);
  EXPECT_TRUE(cur.started);
  EXPECT_EQ(cur.mtime_unix_ms, 1000000);
  EXPECT_EQ(cur.size_bytes, static_cast<int64_t>(Fixture().size()));

  auto second = Pass();
  ASSERT_FALSE(second.error);
  EXPECT_TRUE(written_.empty());
  EXPECT_EQ(second.summary.sessions, 1);
  EXPECT_EQ(second.summary.sessions_changed, 0);

  Append(
      "r.jsonl",
      Line(
          "response_item",
          R"({"type":"message","role":"assistant","id":"msg-1","content":[{"type":"output_text","text":"Two tests fail."}]})"),
      2000);
  auto third = Pass();
  ASSERT_FALSE(third.error);
  ASSERT_EQ(Actions(), (std::vector<std::string>{"agent.message"}));
  EXPECT_EQ(written_[0].gen_ai->response->model, "gpt-5");
  EXPECT_EQ(CursorOf("r.jsonl").last_line, 7);
}

TEST_F(CollectTest, MalformedAndPartialLines) {
  Write("bad.jsonl", testutil::ReadFileOrDie(fs::path(WISPEN_SOURCE_DIR "/runtimes/codex/store/testdata") / "malformed.jsonl"),
        1000);
  auto got = Pass();
  ASSERT_FALSE(got.error);
  EXPECT_EQ(got.summary.malformed_lines, 2);
  EXPECT_EQ(got.summary.partial_sessions, 1);
  EXPECT_EQ(got.summary.sessions_changed, 0);
  Cursor cur = CursorOf("bad.jsonl");
  EXPECT_EQ(cur.last_line, 4);  // before the partly written line
  EXPECT_EQ(cur.mtime_unix_ms, 1000000);
  // Completed, the line is read and emits.
  Append("bad.jsonl", "complete\",\"turn_id\":\"t\"}}\n", 2000);
  auto next = Pass();
  ASSERT_FALSE(next.error);
  EXPECT_EQ(next.summary.partial_sessions, 0);
  EXPECT_EQ(Actions(), (std::vector<std::string>{"session.status"}));
  EXPECT_EQ(CursorOf("bad.jsonl").last_line, 5);
}

TEST_F(CollectTest, RewrittenRolloutStartsAgain) {
  Write("r.jsonl", Fixture(), 1000);
  ASSERT_FALSE(Pass().error);
  Write("r.jsonl", Fixture().substr(0, Fixture().find('\n') + 1), 3000);
  ASSERT_FALSE(Pass().error);
  EXPECT_EQ(Actions(), (std::vector<std::string>{"session.started"}));
  EXPECT_EQ(CursorOf("r.jsonl").last_line, 1);
}

TEST_F(CollectTest, FailedEmissionKeepsFullyEmittedLines) {
  // Line 5 yields two events (prompt and hand-over), line 7 two (context and prompt).
  std::string body;
  for (int i = 0; i < 4; ++i) body += Line("mystery", "{}");
  body += Line(
      "response_item",
      R"({"type":"message","role":"user","content":"[wispen-handoff from=codex session=s-0]"})");
  body += Line("mystery", "{}");
  body += Line(
      "response_item",
      R"({"type":"message","role":"user","content":[{"type":"input_text","text":"<environment_context>x</environment_context>"},{"type":"input_text","text":"go"}]})");
  Write("r.jsonl", body, 1000);
  refuse_at_ = 2;
  refusal_ = errors::Errorf("disk full");
  auto got = Pass();
  ASSERT_TRUE(got.error);
  EXPECT_EQ(got.error->Message(), "Codex session r: disk full");
  EXPECT_EQ(got.summary.events_emitted, 2);
  EXPECT_EQ(got.summary.errors, 1);
  EXPECT_EQ(got.summary.sessions_changed, 0);
  Cursor cur = CursorOf("r.jsonl");
  EXPECT_EQ(cur.last_line, 5);
  EXPECT_EQ(cur.size_bytes, 0);
  EXPECT_EQ(cur.mtime_unix_ms, 0);

  // A refusal of the first event of a line leaves the cursor where it was.
  refuse_at_ = 0;
  calls_ = 0;
  refusal_ = Error(runtimelog::writer::ErrBudgetExceeded);
  auto stopped = Pass();
  ASSERT_TRUE(stopped.error);
  EXPECT_TRUE(errors::Is(*stopped.error, runtimelog::writer::ErrBudgetExceeded));
  EXPECT_EQ(stopped.summary.sessions_changed, 1);
  EXPECT_EQ(CursorOf("r.jsonl").last_line, 5);
}

TEST_F(CollectTest, BudgetStopEndsThePass) {
  for (int i = 1; i <= 4; ++i) {
    Write("r" + std::to_string(i) + ".jsonl",
          Line("session_meta", R"({"id":"s-)" + std::to_string(i) + R"("})") +
              Line("response_item", R"({"type":"message","role":"user","content":"hi"})"),
          1000 * i);
  }
  refuse_at_ = 3;  // the second event of the second rollout
  refusal_ = Error(runtimelog::writer::ErrBudgetExceeded);
  auto got = Pass();
  ASSERT_TRUE(got.error);
  EXPECT_EQ(got.error->Message(), "the byte budget for this backfill is spent");
  EXPECT_FALSE(got.summary.retention_limited);
  EXPECT_EQ(got.summary.sessions_changed, 2);
  EXPECT_EQ(got.summary.events_emitted, 3);
  EXPECT_EQ(CursorOf("r1.jsonl").last_line, 2);
  Cursor second = CursorOf("r2.jsonl");
  EXPECT_EQ(second.last_line, 1);
  EXPECT_TRUE(second.started);
  auto state = LoadState(opts_.StatePath);
  EXPECT_EQ(state->files->count((codex_ / "sessions" / "r3.jsonl").string()), 0u);
}

TEST_F(CollectTest, OlderCursorVersionIsReplacedAndUnopenableRolloutsJoin) {
  testutil::WriteFileOrDie(opts_.StatePath, R"({"version":0,"files":{}})");
  ASSERT_EQ(::mkfifo((codex_ / "sessions" / "a.jsonl").c_str(), 0600), 0);
  ASSERT_EQ(::mkfifo((codex_ / "sessions" / "b.jsonl").c_str(), 0600), 0);
  auto got = Pass();
  ASSERT_TRUE(got.error);
  EXPECT_EQ(got.summary.errors, 2);
  const std::string msg = got.error->Message();
  EXPECT_NE(msg.find("Codex session a: read "), std::string::npos) << msg;
  EXPECT_NE(msg.find("\nCodex session b: read "), std::string::npos) << msg;
  auto state = LoadState(opts_.StatePath);
  ASSERT_TRUE(state);
  EXPECT_EQ(state->version, 1);
  auto bad = LoadState((TempDir() / "x.json").string());
  testutil::WriteFileOrDie(TempDir() / "x.json", "{");
  bad = LoadState((TempDir() / "x.json").string());
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message().rfind(
                "read Codex collector state " + (TempDir() / "x.json").string() + ": ", 0),
            0u);
}

// A pass sees a turn's running token_count reports before Codex has written
// the turn's usage record; the next pass sees the record. The turn's usage
// is counted once, from the reports.
TEST_F(CollectTest, TurnUsageCountedOnceAcrossPasses) {
  const std::string meta = Line("session_meta", R"({"id":"s"})");
  const std::string ctx = Line("turn_context", R"({"turn_id":"t-1","model":"gpt-5"})");
  const std::string count1 = Line(
      "event_msg",
      R"({"type":"token_count","turn_id":"t-1","info":{"total_token_usage":{"input_tokens":100,"output_tokens":10},"last_token_usage":{"input_tokens":100,"output_tokens":10}}})");
  const std::string count2 = Line(
      "event_msg",
      R"({"type":"token_count","turn_id":"t-1","info":{"total_token_usage":{"input_tokens":250,"output_tokens":30},"last_token_usage":{"input_tokens":150,"output_tokens":20}}})");
  const std::string record = Line(
      "token_usage_record",
      R"({"turn_id":"t-1","response_id":"r-1","turn_token_usage":{"input_tokens":250,"output_tokens":30}})");
  Write("r.jsonl", meta + ctx + count1, 1000);
  ASSERT_FALSE(Pass().error);
  ASSERT_EQ(Actions(), (std::vector<std::string>{"session.started", "token.usage"}));
  EXPECT_EQ(CursorOf("r.jsonl").token_count_turns, (std::vector<std::string>{"t-1"}));

  Append("r.jsonl", count2 + record, 2000);
  ASSERT_FALSE(Pass().error);
  ASSERT_EQ(Actions(), (std::vector<std::string>{"token.usage"}));
  EXPECT_EQ(written_[0].gen_ai->usage->input_tokens, 150);
  EXPECT_EQ(written_[0].gen_ai->usage->output_tokens, 20);

  // The same rollout read in one pass counts the turn from its record only.
  testutil::WriteFileOrDie(opts_.StatePath, "");
  fs::remove(opts_.StatePath);
  ASSERT_FALSE(Pass().error);
  std::vector<int64_t> inputs;
  for (const auto& e : written_) {
    if (e.event.action == "token.usage") inputs.push_back(*e.gen_ai->usage->input_tokens);
  }
  EXPECT_EQ(inputs, (std::vector<int64_t>{250}));
}

TEST_F(CollectTest, PrintModeReadsEverythingAndSavesNothing) {
  Write("r.jsonl", Fixture(), 1000);
  cli::StringWriter out;
  opts_.StatePath = "";
  opts_.Write = false;
  opts_.Print = true;
  opts_.Out = &out;
  auto got = CollectOnce(opts_);
  ASSERT_FALSE(got.error);
  EXPECT_EQ(got.summary.events_emitted, 5);
  EXPECT_EQ(std::count(out.str().begin(), out.str().end(), '\n'), 5);
  EXPECT_NE(out.str().find(R"("action":"command.executed")"), std::string::npos);
  EXPECT_FALSE(fs::exists(DefaultStatePath()));
}

// Rollouts whose lines are decoded on several threads, in chunks their
// turns cross, are synced into the log one thread writes, byte for byte,
// with the same cursors and counts: several rollouts, usage records and
// running token counts, blank, malformed and over-long lines, and a last
// line still being written.
TEST_F(CollectTest, DecodingOnSeveralThreadsWritesTheSameLog) {
  for (int f = 0; f < 3; ++f) {
    const std::string session = "0199a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5" + std::to_string(f);
    // Every line has its time: a line without one is stamped with the clock.
    std::string body = R"({"timestamp":"2026-03-01T08:00:00.000Z","type":"session_meta","payload":{"id":")" + session +
                       R"(","cwd":"/w/repo","originator":"codex_cli_rs","cli_version":"0.46.0"}})" "\n";
    for (int t = 0; t < 120; ++t) {
      const std::string turn = std::to_string(f) + "-" + std::to_string(t);
      const std::string ts = R"("timestamp":"2026-03-01T08:)" + std::to_string(10 + t / 50) + ":" +
                             std::to_string(10 + t % 50) + R"(.000Z",)";
      auto stamped = [&](const std::string& type, const std::string& payload) {
        return "{" + ts + R"("type":")" + type + R"(","payload":)" + payload + "}\n";
      };
      body += stamped("turn_context", R"({"turn_id":"t-)" + turn + R"(","cwd":"/w/repo","model":"gpt-5"})");
      body += stamped("response_item", R"({"type":"message","role":"user","content":[{"type":"input_text","text":"run step )" +
                                           turn + " " + std::string(static_cast<size_t>(t * 7 % 300), 'p') + R"("}]})");
      body += stamped("response_item", R"({"type":"function_call","name":"shell","arguments":"{\"command\":[\"make\",\")" +
                                           turn + R"(\"]}","call_id":"c-)" + turn + R"("})");
      body += stamped("response_item", R"({"type":"function_call_output","call_id":"c-)" + turn +
                                           R"(","output":"Exit code: 0\nOutput:\n)" +
                                           std::string(static_cast<size_t>(t * 13 % 900), 'o') + R"("})");
      body += stamped("event_msg", R"({"type":"token_count","turn_id":"t-)" + turn +
                                       R"(","info":{"last_token_usage":{"input_tokens":)" + std::to_string(100 + t) +
                                       R"(,"output_tokens":9}}})");
      if (t % 3 == 0) {
        body += stamped("token_usage_record", R"({"turn_id":"t-)" + turn + R"(","response_id":"r-)" + turn +
                                                  R"(","turn_token_usage":{"input_tokens":)" + std::to_string(100 + t) +
                                                  R"(,"output_tokens":9}})");
      }
      body += stamped("event_msg", R"({"type":"task_complete","turn_id":"t-)" + turn + R"(","last_agent_message":"done"})");
      if (t % 17 == 0) body += "{not json\n\n  \r\n";
    }
    if (f == 1) {
      body += std::string(kMaxLineBytes + 10, 'x') + "\n" +
              R"({"timestamp":"2026-03-01T09:00:00.000Z","type":"event_msg","payload":{"type":"agent_message","message":"after"}})" "\n";
    }
    if (f == 2) body += R"({"timestamp":"2026-03-01T09:00:00.000Z","type":"event_msg")";
    Write("rollout-2026-03-01T08-00-0" + std::to_string(f) + "-" + session + ".jsonl", body, 1700000000 + f);
  }
  sessionsync::testsupport::ExpectSameOutputOnSeveralThreads(
      TempDir() / "out", 100'000, [&](const std::string& log, const std::string& state) {
        CollectOptions o = opts_;
        o.LogPath = log;
        o.StatePath = state;
        auto got = CollectOnce(o);
        EXPECT_FALSE(got.error) << got.error->Message();
        EXPECT_EQ(got.summary.sessions_changed, 3);
        EXPECT_GT(got.summary.malformed_lines, 0);
        EXPECT_EQ(got.summary.partial_sessions, 1);
        return json::Marshal(got.summary);
      });
}

// Many small rollouts are read and mapped ahead on several threads and
// emitted in order: the log, the cursors and the counts are those of one
// thread, byte for byte, with rollouts already caught up, one rewritten
// shorter, one that cannot be read, a large one the pass reads itself
// between them, and a byte budget that stops the pass part-way.
TEST_F(CollectTest, SmallRolloutsMappedAheadWriteTheSameLog) {
  auto rollout = [](int f, int turns) {
    const std::string session = "0199a1b2-c3d4-7e5f-8a9b-0c1d2e3f5" + fmt::format("{:03}", f);
    std::string body = R"({"timestamp":"2026-03-01T08:00:00.000Z","type":"session_meta","payload":{"id":")" +
                       session + R"(","cwd":"/w/repo","originator":"codex_cli_rs"}})" "\n";
    for (int t = 0; t < turns; ++t) {
      const std::string turn = std::to_string(f) + "-" + std::to_string(t);
      const std::string ts = R"({"timestamp":"2026-03-01T08:01:)" + fmt::format("{:02}", t % 60) + R"(.000Z",)";
      body += ts + R"("type":"turn_context","payload":{"turn_id":"t-)" + turn + R"(","model":"gpt-5"}})" "\n";
      body += ts + R"("type":"response_item","payload":{"type":"message","role":"user","content":[{"type":"input_text","text":"step )" +
              turn + R"("}]}})" "\n";
      body += ts + R"("type":"response_item","payload":{"type":"function_call","name":"shell","arguments":"{\"command\":[\"ls\"]}","call_id":"c-)" +
              turn + R"("}})" "\n";
      body += ts + R"("type":"response_item","payload":{"type":"function_call_output","call_id":"c-)" + turn +
              R"(","output":"Exit code: 0\nOutput:\n)" + std::string(static_cast<size_t>(40 + t * 31 % 500), 'o') + R"("}})" "\n";
      body += ts + R"("type":"event_msg","payload":{"type":"token_count","turn_id":"t-)" + turn +
              R"(","info":{"last_token_usage":{"input_tokens":)" + std::to_string(100 + t) + R"(,"output_tokens":9}}}})" "\n";
      if (t % 4 == 1) body += "{not json\n";
    }
    return std::pair{session, body};
  };
  std::vector<std::string> names;
  for (int f = 0; f < 24; ++f) {
    auto [session, body] = rollout(f, f == 11 ? 400 : 3 + f % 5);
    names.push_back("rollout-2026-03-01T08-00-" + fmt::format("{:02}", f) + "-" + session + ".jsonl");
    Write(names.back(), body, 1700000000 + f);
  }
  // A rollout that cannot be read: a FIFO is listed but refused.
  const fs::path fifo = codex_ / "sessions" / "rollout-2026-03-01T08-00-30-0199a1b2-c3d4-7e5f-8a9b-0c1d2e3f5999.jsonl";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);

  struct Case {
    const char* name;
    int64_t budget;  // 0: none
  };
  const Case cases[] = {{"whole store", 0}, {"stopped by the budget", 60'000}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sessionsync::testsupport::ExpectSameOutputOnSeveralThreads(
        TempDir() / "ahead" / (c.budget > 0 ? "budget" : "whole"), 20'000,
        [&](const std::string& log, const std::string& state) {
          CollectOptions o = opts_;
          o.LogPath = log;
          o.StatePath = state;
          auto budgeted = [&] {
            if (c.budget > 0) o.Budget = runtimelog::writer::NewBudget(c.budget);
          };
          // A first pass over a third of the store; then some rollouts grow,
          // one is rewritten shorter, and the second pass reads the rest.
          for (int f = 0; f < 24; ++f) {
            if (f % 3 != 0) Write(names[f], rollout(f, 0).second, 1600000000 + f);
            if (f % 3 == 0) Write(names[f], rollout(f, f == 11 ? 400 : 3 + f % 5).second, 1700000000 + f);
          }
          auto first = CollectOnce(o);
          EXPECT_TRUE(first.error);  // the FIFO
          for (int f = 0; f < 24; ++f) {
            if (f % 3 != 0) Write(names[f], rollout(f, f == 11 ? 400 : 3 + f % 5).second, 1700000000 + f);
          }
          Write(names[3], rollout(3, 1).second, 1700000100);
          budgeted();
          auto got = CollectOnce(o);
          EXPECT_TRUE(got.error);
          if (c.budget > 0 && got.error) {
            EXPECT_NE(got.error->Message().find("byte budget"), std::string::npos);
          }
          EXPECT_GT(got.summary.malformed_lines, 0);
          return json::Marshal(first.summary) + json::Marshal(got.summary) +
                 (got.error ? got.error->Message() : "");
        },
        4, 1 << 16);
  }
}

// The pass writes its events in batches: a write that fails (the log may
// not grow past a size) keeps nothing of the batch counted, leaves the
// cursor after what was written, and the next pass writes the rest once, in
// the order one uninterrupted pass writes it.
TEST_F(CollectTest, AFailedBatchWriteIsWrittenOnceByTheNextPass) {
  std::string body = R"({"timestamp":"2026-03-01T08:00:00.000Z","type":"session_meta","payload":{"id":"s-batch","cwd":"/w"}})" "\n";
  for (int t = 0; t < 400; ++t) {
    body += R"({"timestamp":"2026-03-01T08:00:01.000Z","type":"response_item","payload":{"type":"message","role":"user","content":[{"type":"input_text","text":"step )" +
            std::to_string(t) + " " + std::string(300, 'p') + R"("}]}})" "\n";
  }
  Write("rollout-batch.jsonl", body, 1000);
  auto pass = [&](const std::string& name) {
    CollectOptions o = opts_;
    o.LogPath = (TempDir() / name / "runtime.jsonl").string();
    o.StatePath = (TempDir() / name / "codex.json").string();
    return std::pair{CollectOnce(o), o};
  };
  auto [whole, whole_opts] = pass("whole");
  ASSERT_FALSE(whole.error) << whole.error->Message();
  const auto want = testutil::LoggedEventIds(whole_opts.LogPath);
  ASSERT_EQ(want.size(), 401u);

  // The log may hold about a third of the events.
  struct sigaction ignore {}, before {};
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(::sigaction(SIGXFSZ, &ignore, &before), 0);
  struct rlimit old {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
  fs::create_directories(TempDir() / "cut");
  struct rlimit cap = old;
  cap.rlim_cur = 200'000;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &cap), 0);
  auto [cut, cut_opts] = pass("cut");
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &old), 0);
  ASSERT_EQ(::sigaction(SIGXFSZ, &before, nullptr), 0);
  ASSERT_TRUE(cut.error);
  const auto first = testutil::LoggedEventIds(cut_opts.LogPath);
  EXPECT_GT(first.size(), 0u);
  EXPECT_LT(first.size(), want.size());
  EXPECT_EQ(cut.summary.events_emitted, static_cast<int64_t>(first.size()));

  auto again = CollectOnce(cut_opts);
  ASSERT_FALSE(again.error) << again.error->Message();
  EXPECT_EQ(testutil::LoggedEventIds(cut_opts.LogPath), want);
  EXPECT_EQ(again.summary.events_emitted, static_cast<int64_t>(want.size() - first.size()));
}

// The cursors are saved at a pace, not after every rollout: a pass killed
// between two rollouts, after the log took the events of some whose cursors
// were not saved yet, is followed by one that writes every event still
// missing exactly once, in the order one uninterrupted pass writes them, and
// leaves the same cursors.
TEST_F(CollectTest, APassKilledBetweenRolloutsIsFinishedOnceByTheNext) {
  for (int f = 0; f < 4; ++f) {
    const std::string session = "0199a1b2-c3d4-7e5f-8a9b-0c1d2e3f4b0" + std::to_string(f);
    std::string body = R"({"timestamp":"2026-03-01T08:00:00.000Z","type":"session_meta","payload":{"id":")" +
                       session + R"(","cwd":"/w/repo"}})" "\n";
    for (int t = 0; t < 5; ++t) {
      body += R"({"timestamp":"2026-03-01T08:00:01.000Z","type":"response_item","payload":{"type":"message","role":"user","content":[{"type":"input_text","text":"rollout )" +
              std::to_string(f) + " step " + std::to_string(t) + R"("}]}})" "\n";
    }
    Write("rollout-2026-03-01T08-00-0" + std::to_string(f) + "-" + session + ".jsonl", body,
          1700000000 + f);
  }
  auto options_in = [&](const std::string& name) {
    CollectOptions o = opts_;
    o.LogPath = (TempDir() / name / "runtime.jsonl").string();
    o.StatePath = (TempDir() / name / "codex.json").string();
    return o;
  };
  const CollectOptions clean_opts = options_in("clean");
  auto clean = CollectOnce(clean_opts);
  ASSERT_FALSE(clean.error) << clean.error->Message();
  const auto want = testutil::LoggedEventIds(clean_opts.LogPath);
  ASSERT_EQ(want.size(), 24u);

  struct Case {
    const char* name;
    int step_ms;  // how far the clock moves with each rollout
    int kill_at;  // killed when the pass asks the clock for the n-th time
  };
  const Case cases[] = {
      {"no cursor saved before the kill", 0, 3},
      {"the cursors of the rollouts before the last one saved", 1000, 2},
      {"killed after the last rollout", 0, 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const CollectOptions o = options_in(std::string("killed-") + std::to_string(c.kill_at) + "-" +
                                        std::to_string(c.step_ms));
    ASSERT_TRUE(
        sessionsync::testsupport::PassKilledAtClockRead(c.kill_at, c.step_ms, [&] { (void)CollectOnce(o); }));
    const auto first = testutil::LoggedEventIds(o.LogPath);
    EXPECT_GT(first.size(), 0u);

    morvellanobserve::ResetDedupeTailCache();
    auto again = CollectOnce(o);
    ASSERT_FALSE(again.error) << again.error->Message();
    EXPECT_EQ(testutil::LoggedEventIds(o.LogPath), want);
    // The count is what this pass wrote, also when that is nothing.
    EXPECT_EQ(again.summary.events_emitted, static_cast<int64_t>(want.size() - first.size()));
    EXPECT_EQ(testutil::ReadFileOrDie(o.StatePath), testutil::ReadFileOrDie(clean_opts.StatePath));
  }
}

}  // namespace
}  // namespace wispen::codexsession
