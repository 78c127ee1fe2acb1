#include "runtimes/claude/store/collect.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>
#include <tuple>

#include "internal/runtimelog/writer/budget.h"
#include "internal/runtimelog/writer/retention.h"
#include "internal/runtimelog/writer/writer.h"
#include "internal/sessionsync/killed_pass_test.h"
#include "internal/sessionsync/pass.h"
#include "internal/sessionsync/sessionsync.h"
#include "lib/crypto/crypto.h"
#include "lib/sys/sys.h"
#include "lib/testutil/logged.h"
#include "lib/testutil/testutil.h"
#include "pkg/morvellanobserve/dedupe/dedupe.h"

namespace wispen::claudesession {
namespace {

namespace fs = std::filesystem;
using morvellanobserve::Event;

std::string Fixture() {
  return testutil::ReadFileOrDie(fs::path(WISPEN_SOURCE_DIR "/runtimes/claude/store/testdata") / "session.jsonl");
}

class ClaudeCollectTest : public testutil::TempHomeTest {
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

// A transcript that touches every step sanitising and encoding take: secrets
// in prompts, commands and outputs, escapes, HTML characters, line and
// paragraph separators, non-ASCII and invalid UTF-8, texts past the caps, a
// response repeated with growing usage, a carriage-return line end and a
// summary. `f` names the file; transcript 1 repeats responses of 0.
std::string DiffTranscript(int f) {
  std::string out;
  const std::string big(5000, 'y');
  for (int n = 0; n < 4; ++n) {
    const std::string id = std::to_string(f) + "-" + std::to_string(n);
    const std::string resp = std::to_string(n);  // shared by both transcripts
    const std::string ts = "2026-03-01T08:0" + std::to_string(n) + ":0";
    out += R"({"type":"user","uuid":"u-)" + id + R"(","sessionId":"s-)" + std::to_string(f) +
           R"(","cwd":"/home/dev/Repo","gitBranch":"main","promptId":"p-)" + id +
           R"(","timestamp":")" + ts + R"(0.000Z","message":{"role":"user","content":"use )" +
           R"(password=hunter2hunter2 and AKIAIOSFODNN7EXAMPLE <b>&amp; caf\u00e9 \u2028 )" +
           "\xE2\x9C\x93 bad\xFF byte " + R"(\"quoted\"\n\ttab"}})" + "\n";
    out += R"({"type":"assistant","uuid":"a-)" + id + R"(","sessionId":"s-)" + std::to_string(f) +
           R"(","cwd":"/home/dev/Repo","requestId":"req-)" + resp + R"(","timestamp":")" + ts +
           R"(1.000Z","message":{"id":"msg_)" + resp +
           R"(","model":"claude-sonnet-4","role":"assistant","usage":{"input_tokens":)" +
           std::to_string(10 + n) + R"(,"output_tokens":)" + std::to_string(5 * (n + 1) + f) +
           R"(,"cache_read_input_tokens":100,"cache_creation_input_tokens":7},"content":[)" +
           R"({"type":"thinking","thinking":"Check the token ghp_EXAMPLESECRET0123456789abcdef"},)" +
           R"({"type":"text","text":"Running \u003cit\u003e now"},)" +
           R"({"type":"tool_use","id":"tu-)" + id +
           R"(","name":"Bash","input":{"command":"export GITHUB_TOKEN=ghp_EXAMPLESECRET0123456789abcdef && make -j4","description":"build"}},)" +
           R"({"type":"tool_use","id":"te-)" + id +
           R"(","name":"Edit","input":{"file_path":"/home/dev/Repo/src/main.PY","old_string":"a","new_string":")" +
           big + R"("}}]}})" + "\n";
    out += R"({"type":"assistant","uuid":"a2-)" + id + R"(","sessionId":"s-)" +
           std::to_string(f) + R"(","requestId":"req-)" + resp + R"(","timestamp":")" + ts +
           R"(2.000Z","message":{"id":"msg_)" + resp +
           R"(","model":"claude-sonnet-4","usage":{"input_tokens":)" + std::to_string(10 + n) +
           R"(,"output_tokens":)" + std::to_string(9 * (n + 1)) +
           R"(},"content":[{"type":"text","text":"Done."}]}})" + "\r\n";
    out += R"({"type":"user","uuid":"r-)" + id + R"(","sessionId":"s-)" + std::to_string(f) +
           R"(","timestamp":")" + ts + R"(3.000Z","message":{"role":"user","content":[)" +
           R"({"type":"tool_result","tool_use_id":"tu-)" + id +
           R"(","content":"ok AWS_SECRET_ACCESS_KEY=wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY )" +
           big + R"("},{"type":"tool_result","tool_use_id":"te-)" + id +
           R"(","is_error":true,"content":[{"type":"text","text":"no such file"}]}]}})" + "\n";
  }
  // A tool call whose event is far over the line cap: marked and fitted.
  std::string members;
  for (int k = 0; k < 40; ++k) {
    members += (k == 0 ? "" : ",") + std::string("\"k") + std::to_string(k) + "\":\"" +
               std::string(3900, static_cast<char>(0x41 + k)) + "\"";
  }
  out += R"({"type":"assistant","uuid":"w-)" + std::to_string(f) + R"(","sessionId":"s-)" +
         std::to_string(f) + R"(","timestamp":"2026-03-01T08:09:00.000Z","message":{"id":"msg_w)" +
         std::to_string(f) + R"(","content":[{"type":"tool_use","id":"tw-)" + std::to_string(f) +
         R"(","name":"Write","input":{"file_path":"/home/dev/Repo/big.txt",)" + members +
         "}}]}}\n";
  out += R"({"type":"summary","summary":"Build fixed \u2029 <done>","leafUuid":"r-)" +
         std::to_string(f) + "-3\"}\n";
  return out;
}

// Every byte the writer puts in the log for a fixed transcript set stays as
// it was recorded (one SHA-256 per line in testdata), so that work on the
// speed of sanitising, encoding and the duplicate check can change no byte.
TEST_F(ClaudeCollectTest, SyncedLogBytesStayAsRecorded) {
  testutil::Override now{sys::Now, [] {
    return std::chrono::system_clock::time_point(std::chrono::seconds(1772352000));
  }};
  testutil::Override fixed_host{
      morvellanobserve::NewEvent, [](std::string action, std::string category,
                                     morvellanobserve::Severity severity,
                                     morvellanobserve::HarnessInfo harness, std::string version,
                                     std::string message, morvellanobserve::Origin origin,
                                     std::optional<morvellanobserve::RunInfo> run,
                                     std::string fidelity) {
        Event e = morvellanobserve::DefaultNewEvent(
            std::move(action), std::move(category), std::move(severity), std::move(harness),
            std::move(version), std::move(message), std::move(origin), std::move(run),
            std::move(fidelity));
        e.endpoint.hostname = "host-1";
        e.endpoint.os = "linux";
        e.user.name = "dev";
        e.user.uid = "1000";
        return e;
      }};
  Write("-home-dev-Repo/a.jsonl", DiffTranscript(0), 1000);
  Write("-home-dev-Repo/b.jsonl", DiffTranscript(1), 2000);
  Write("-home-dev-repo/s-1.jsonl", Fixture(), 3000);
  morvellanobserve::ResetDedupeTailCache();
  CollectOptions o = opts_;
  o.LogPath = (TempDir() / "out" / "runtime.jsonl").string();
  o.StatePath = (TempDir() / "out" / "claude.json").string();
  auto got = CollectOnce(o);
  ASSERT_FALSE(got.error) << got.error->Message();
  std::string digests;
  // The source paths name the test's own folder: one fixed text in its place.
  std::string text = testutil::ReadFileOrDie(o.LogPath);
  const std::string tmp = TempDir().string();
  for (size_t at; (at = text.find(tmp)) != std::string::npos;) text.replace(at, tmp.size(), "/T");
  std::istringstream log(text);
  for (std::string line; std::getline(log, line);) digests += crypto::Sha256Hex(line) + "\n";
  const std::string want =
      testutil::ReadFileOrDie(fs::path(WISPEN_SOURCE_DIR "/runtimes/claude/store/testdata") / "synced_log_digests.txt");
  std::istringstream got_lines(digests), want_lines(want);
  int n = 1;
  for (std::string g, w; std::getline(want_lines, w); ++n) {
    ASSERT_TRUE(std::getline(got_lines, g)) << "the log ends before line " << n;
    ASSERT_EQ(g, w) << "line " << n << " differs";
  }
  std::string extra;
  EXPECT_FALSE(std::getline(got_lines, extra)) << "the log has more than " << n - 1 << " lines";
}

TEST_F(ClaudeCollectTest, EmptyStoreWritesNoCursorFile) {
  auto got = Pass();
  EXPECT_FALSE(got.error);
  EXPECT_EQ(json::Marshal(got.summary),
            R"({"sessions":0,"sessions_changed":0,"events_emitted":0,"errors":0,)"
            R"("malformed_lines":0,"partial_sessions":0,"events_retained":0,)"
            R"("events_rotated_out":0,"retention_limited":false,"sessions_pending":0})");
  EXPECT_FALSE(fs::exists(opts_.StatePath));
}

TEST_F(ClaudeCollectTest, PassesEmitOnlyWhatIsNew) {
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

TEST_F(ClaudeCollectTest, RefusalKeepsTheSafeLine) {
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

TEST_F(ClaudeCollectTest, RetentionStopCountsPending) {
  Write("p/a.jsonl", Fixture(), 1000);
  Write("p/b.jsonl", Fixture(), 2000);
  Write("p/c.jsonl", Fixture(), 3000);
  refuse_after_ = 13;
  refusal_ = &runtimelog::writer::ErrLocalViewFull;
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

// A backfill through the real writer with a small rotation size, synced in
// passes that each stop when their output fills the local view, until a
// pass stops before rotation would delete an earlier pass's output. Every
// pass's stop names exactly the lines it added to the log: the events of a
// line the previous pass had partly written, sent again and found already
// there, are not counted as recorded.
TEST_F(ClaudeCollectTest, RetentionStopsCountOnlyTheEventsWritten) {
  for (int f = 0; f < 40; ++f) {
    std::string body;
    for (int n = 0; n < 4; ++n) {
      body += fmt::format(
          R"({{"type":"user","uuid":"u-{0}-{1}","sessionId":"s{0}","cwd":"/w","timestamp":"2026-03-01T08:00:0{1}.000Z","message":{{"role":"user","content":"please run the build {0} {1}"}}}})"
          "\n"
          R"({{"type":"assistant","uuid":"a-{0}-{1}","sessionId":"s{0}","requestId":"r-{0}-{1}","timestamp":"2026-03-01T08:00:0{1}.500Z","message":{{"id":"m-{0}-{1}","model":"claude-sonnet-4","usage":{{"input_tokens":100,"output_tokens":40}},"content":[{{"type":"tool_use","id":"t-{0}-{1}","name":"Bash","input":{{"command":"make -j4 all"}}}}]}}}})"
          "\n",
          f, n);
    }
    Write("p/s" + std::to_string(f) + ".jsonl", body, 1000 + f);
  }
  const fs::path log = TempDir() / "runtime.jsonl";
  opts_.LogPath = log.string();
  opts_.RotateBytes = 4096;
  auto lines_in_log = [&] {
    int64_t lines = 0;
    for (const fs::path& p : runtimelog::writer::RetainedLogPaths(log)) {
      if (!fs::exists(p)) continue;
      const std::string text = testutil::ReadFileOrDie(p);
      lines += std::count(text.begin(), text.end(), '\n');
    }
    return lines;
  };
  bool at_risk = false;
  for (int pass = 0; pass < 40 && !at_risk; ++pass) {
    const int64_t before = lines_in_log();
    auto got = CollectOnce(opts_);
    ASSERT_TRUE(got.error) << "pass " << pass;
    ASSERT_TRUE(runtimelog::writer::IsRetentionStop(*got.error)) << got.error->Message();
    at_risk = errors::Is(*got.error, runtimelog::writer::ErrBackfillOutputAtRisk);
    const int64_t added = lines_in_log() - before;
    EXPECT_EQ(got.summary.events_retained, added) << "pass " << pass;
    EXPECT_EQ(got.summary.events_emitted, added) << "pass " << pass;
    EXPECT_EQ(got.error->Message().rfind(fmt::format("stopped after {} events with ", added), 0),
              0u)
        << got.error->Message();
    if (at_risk) {
      // What is left, against which a larger --rotate-bytes is chosen: the
      // files of the pending sessions and the live log.
      int64_t pending_bytes = 0;
      for (int f = 40 - static_cast<int>(got.summary.sessions_pending); f < 40; ++f) {
        pending_bytes += static_cast<int64_t>(fs::file_size(projects_ / ("p/s" + std::to_string(f) + ".jsonl")));
      }
      EXPECT_NE(got.error->Message().find(fmt::format(
                    " Claude session(s) pending (their files hold {} bytes); the live log holds {} "
                    "bytes: log rotation would",
                    pending_bytes, fs::file_size(log))),
                std::string::npos)
          << got.error->Message();
    }
  }
  EXPECT_TRUE(at_risk);
}

TEST_F(ClaudeCollectTest, PrintingWritesNothingAndRepeats) {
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

TEST_F(ClaudeCollectTest, StoreFixtureSyncsOnceThenOnlyWhatIsAppended) {
  fs::copy(fs::path(WISPEN_SOURCE_DIR "/runtimes/claude/store/testdata") / "store", projects_, fs::copy_options::recursive);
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
TEST_F(ClaudeCollectTest, SecretsNeverReachTheLogOrThePrintout) {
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
TEST_F(ClaudeCollectTest, RefusedUsagePullsTheCursorBack) {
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
TEST_F(ClaudeCollectTest, BatchedSyncWritesWhatEventByEventAppendsWrite) {
  fs::copy(fs::path(WISPEN_SOURCE_DIR "/runtimes/claude/store/testdata") / "store", projects_, fs::copy_options::recursive);
  Write("-w/long.jsonl", Fixture(), 1700000000);
  for (int64_t limit : {int64_t{1} << 30, int64_t{9000}}) {
    SCOPED_TRACE(limit);
    auto run = [&](const std::string& name, bool one_by_one) {
      morvellanobserve::ResetDedupeTailCache();
      CollectOptions o = opts_;
      o.LogPath = (TempDir() / name / "runtime.jsonl").string();
      o.StatePath = (TempDir() / name / "claude.json").string();
      o.Budget = runtimelog::writer::NewBudget(limit);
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

// Decoding a transcript's lines on several threads writes the log one
// thread writes, byte for byte, and the same cursors: sessions whose lines
// cross the read's chunks, streamed repeats of a response, malformed, blank
// and over-long lines, a last line still being written, and a pass that
// stops part-way.
TEST_F(ClaudeCollectTest, DecodingOnSeveralThreadsWritesTheSameLog) {
  for (int f = 0; f < 3; ++f) {
    std::string body;
    for (int n = 0; body.size() < 700'000; ++n) {
      const std::string id = std::to_string(f) + "-" + std::to_string(n);
      const std::string ts = "2026-03-01T08:" + std::to_string(10 + n / 60 % 50) + ":" + std::to_string(10 + n % 50) + ".000Z";
      body += R"({"type":"user","uuid":"u-)" + id + R"(","sessionId":"s)" + std::to_string(f) +
              R"(","cwd":"/w","timestamp":")" + ts + R"(","message":{"role":"user","content":"run the build )" +
              std::string(static_cast<size_t>(n % 300), 'p') + R"("}})" + "\n";
      for (int part = 0; part < 2; ++part) {
        body += R"({"type":"assistant","uuid":"a-)" + id + "-" + std::to_string(part) + R"(","sessionId":"s)" +
                std::to_string(f) + R"(","requestId":"r-)" + id + R"(","timestamp":")" + ts +
                R"(","message":{"id":"m-)" + id +
                R"(","model":"claude-sonnet-4-5","usage":{"input_tokens":100,"output_tokens":40},"content":[)" +
                (part == 0 ? std::string(R"({"type":"text","text":"Running it."})")
                           : R"({"type":"tool_use","id":"t-)" + id + R"(","name":"Bash","input":{"command":"make )" +
                                 std::to_string(n) + R"("}})") +
                "]}}\n";
      }
      body += R"({"type":"user","uuid":"r-)" + id + R"(","sessionId":"s)" + std::to_string(f) +
              R"(","timestamp":")" + ts + R"(","message":{"role":"user","content":[{"type":"tool_result","tool_use_id":"t-)" +
              id + R"(","content":"done )" + std::string(static_cast<size_t>(n % 500), 'o') + R"("}]}})" + "\n";
      if (n % 97 == 0) body += "{not json\n\n";
    }
    if (f == 1) body += std::string(9 << 20, 'x') + "\n";
    if (f == 2) body += R"({"type":"user","uuid":"partial")";
    Write("-w/s" + std::to_string(f) + ".jsonl", body, 1700000000 + f);
  }
  const int before = sessionsync::ReadJobs();
  for (int64_t limit : {int64_t{1} << 30, int64_t{900'000}}) {
    SCOPED_TRACE(limit);
    auto run = [&](int jobs) {
      sessionsync::SetReadJobs(jobs);
      morvellanobserve::ResetDedupeTailCache();
      const std::string name = std::to_string(limit) + "-" + std::to_string(jobs);
      CollectOptions o = opts_;
      o.LogPath = (TempDir() / name / "runtime.jsonl").string();
      o.StatePath = (TempDir() / name / "claude.json").string();
      o.Budget = runtimelog::writer::NewBudget(limit);
      auto got = CollectOnce(o);
      EXPECT_EQ(got.error.has_value(), limit < (int64_t{1} << 30));
      return std::tuple{testutil::ReadFileOrDie(o.LogPath), testutil::ReadFileOrDie(o.StatePath),
                        got.summary.malformed_lines, got.summary.partial_sessions};
    };
    auto one = run(1);
    auto many = run(4);
    EXPECT_GT(std::get<0>(one).size(), 500'000u);
    EXPECT_EQ(std::get<0>(one), std::get<0>(many));
    EXPECT_EQ(std::get<1>(one), std::get<1>(many));
    EXPECT_EQ(std::get<2>(one), std::get<2>(many));
    EXPECT_EQ(std::get<3>(one), std::get<3>(many));
  }
  sessionsync::SetReadJobs(before);
}

// Transcripts of a pass on several threads, planned in the pass's order and
// mapped ahead of their turn, write the log one thread writes, byte for
// byte, with the same cursors and summary: more sessions than the window
// ahead holds, responses streamed again in later sessions (the pass's
// usage ledger), a session copied whole into another project (the writer's
// duplicate check), transcripts over the cap of what is mapped ahead, and
// a second pass over cursors the first left (appended, shrunk, unchanged
// and new files); through a byte budget that stops the pass part-way and
// through a small rotation that stops it at the local view's end.
TEST_F(ClaudeCollectTest, MappingAheadOnSeveralThreadsWritesTheSameLogAndCursors) {
  auto transcript = [](int f, int turns, int from = 0) {
    std::string body;
    for (int n = from; n < from + turns; ++n) {
      const std::string id = std::to_string(f) + "-" + std::to_string(n);
      // Sessions of one family stream the same responses again.
      const std::string resp = std::to_string(f % 3) + "-" + std::to_string(n);
      const std::string ts = fmt::format("2026-03-01T08:{:02}:{:02}.000Z", 10 + n / 60 % 50, n % 60);
      body += fmt::format(
          R"({{"type":"user","uuid":"u-{0}","sessionId":"s{1}","cwd":"/w","timestamp":"{2}","message":{{"role":"user","content":"run the build {3} password=hunter2hunter2"}}}})"
          "\n",
          id, f, ts, std::string(static_cast<size_t>(n * 7 % 200), 'p'));
      body += fmt::format(
          R"({{"type":"assistant","uuid":"a-{0}","sessionId":"s{1}","requestId":"r-{2}","timestamp":"{3}","message":{{"id":"m-{2}","model":"claude-sonnet-4-5","usage":{{"input_tokens":100,"output_tokens":{4}}},"content":[{{"type":"tool_use","id":"t-{0}","name":"Bash","input":{{"command":"make {5}"}}}}]}}}})"
          "\n",
          id, f, resp, ts, 40 + f, n);
      body += fmt::format(
          R"({{"type":"user","uuid":"r-{0}","sessionId":"s{1}","timestamp":"{2}","message":{{"role":"user","content":[{{"type":"tool_result","tool_use_id":"t-{0}","content":"done {3}"}}]}}}})"
          "\n",
          id, f, ts, std::string(static_cast<size_t>(n * 13 % 300), 'o'));
      if (n % 17 == 0) body += "{not json\n\n";
    }
    return body;
  };
  // Written into `root` as the first pass finds them, then as the second.
  auto first_files = [&](const fs::path& root) {
    for (int f = 0; f < 24; ++f) {
      const fs::path p = root / ("-w/s" + std::to_string(f) + ".jsonl");
      fs::create_directories(p.parent_path());
      testutil::WriteFileOrDie(p, transcript(f, 20 + f % 5 * 30));
      struct timespec times[2] = {{1700000000 + f, 0}, {1700000000 + f, 0}};
      ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
    }
    fs::create_directories(root / "-copy");
    fs::copy_file(root / "-w/s3.jsonl", root / "-copy/s3.jsonl");
    struct timespec times[2] = {{1700000100, 0}, {1700000100, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, (root / "-copy/s3.jsonl").c_str(), times, 0), 0);
  };
  auto second_files = [&](const fs::path& root) {
    auto touch = [&](const fs::path& p, int64_t s) {
      struct timespec times[2] = {{s, 0}, {s, 0}};
      ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
    };
    for (int f : {1, 5, 9, 20}) {
      const fs::path p = root / ("-w/s" + std::to_string(f) + ".jsonl");
      testutil::WriteFileOrDie(p, testutil::ReadFileOrDie(p) + transcript(f, 12, 400));
      touch(p, 1700001000 + f);
    }
    const fs::path shrunk = root / "-w/s7.jsonl";
    testutil::WriteFileOrDie(shrunk, transcript(7, 4));
    touch(shrunk, 1700001100);
    for (int f = 24; f < 30; ++f) {
      const fs::path p = root / ("-w/s" + std::to_string(f) + ".jsonl");
      testutil::WriteFileOrDie(p, transcript(f, 25));
      touch(p, 1700001200 + f);
    }
  };
  const int before = sessionsync::ReadJobs();
  struct Variant {
    const char* name;
    int64_t budget;
    int64_t rotate;
    int64_t file_cap;  // transcripts mapped ahead: at most this size
    // Bytes of transcripts ahead at a time (0: 60'000 with a file cap, else
    // the default).
    int64_t ahead_total = 0;
  };
  for (const Variant& v : {Variant{"whole", int64_t{1} << 30, 0, 0},
                           Variant{"capped", int64_t{1} << 30, 0, 20'000},
                           Variant{"budget", 150'000, 0, 0},
                           Variant{"rotated", int64_t{1} << 30, 65'536, 0},
                           // Every transcript larger than the bytes ahead:
                           // each is mapped ahead only once it is alone.
                           Variant{"alone", int64_t{1} << 30, 0, int64_t{1} << 30, 10'000}}) {
    SCOPED_TRACE(v.name);
    detail::SetAheadLimits(v.file_cap,
                           v.ahead_total > 0 ? v.ahead_total : (v.file_cap > 0 ? 60'000 : 0));
    // Each pass's log files, cursor file and summary.
    auto run = [&](int jobs) {
      sessionsync::SetReadJobs(jobs);
      const fs::path dir = TempDir() / (std::string(v.name) + "-" + std::to_string(jobs));
      std::vector<std::string> passes;
      CollectOptions o = opts_;
      o.ProjectsDir = (dir / "projects").string();
      o.LogPath = (dir / "log" / "runtime.jsonl").string();
      o.StatePath = (dir / "claude.json").string();
      o.RotateBytes = v.rotate;
      for (int pass = 0; pass < 2; ++pass) {
        if (pass == 0) first_files(dir / "projects");
        if (pass == 1) second_files(dir / "projects");
        morvellanobserve::ResetDedupeTailCache();
        o.Budget = runtimelog::writer::NewBudget(v.budget);
        auto got = CollectOnce(o);
        std::string record = json::Marshal(got.summary) + "\n" +
                             (got.error ? got.error->Message() : std::string("ok")) + "\n" +
                             testutil::ReadFileOrDie(o.StatePath) + "\n";
        std::vector<fs::path> logs;
        for (const auto& e : fs::directory_iterator(dir / "log")) logs.push_back(e.path());
        std::sort(logs.begin(), logs.end());
        for (const fs::path& p : logs) {
          if (p.extension() == ".lock") continue;
          std::string body = testutil::ReadFileOrDie(p);
          if (p.extension() == ".backfill") {
            // Each mark ends in the inode of its run's own log: cut it off.
            std::string kept;
            std::istringstream marks(body);
            for (std::string line; std::getline(marks, line);) {
              kept += line.substr(0, line.rfind('\t')) + "\n";
            }
            body = kept;
          }
          record += p.filename().string() + ":\n" + body;
        }
        std::string text = record;
        for (size_t at; (at = text.find(dir.string())) != std::string::npos;) {
          text.replace(at, dir.string().size(), "/D");
        }
        passes.push_back(text);
      }
      return passes;
    };
    const auto one = run(1);
    const auto many = run(4);
    ASSERT_EQ(one.size(), 2u);
    ASSERT_EQ(many.size(), 2u);
    EXPECT_GT(one[0].size(), 100'000u);
    for (size_t pass = 0; pass < one.size(); ++pass) {
      SCOPED_TRACE(pass);
      EXPECT_EQ(one[pass].substr(0, 600), many[pass].substr(0, 600));
      EXPECT_TRUE(one[pass] == many[pass]);
    }
  }
  detail::SetAheadLimits(0, 0);
  sessionsync::SetReadJobs(before);
}

// With several read jobs the transcripts are mapped on more than the
// pass's own thread.
TEST_F(ClaudeCollectTest, SeveralJobsMapTranscriptsOnOtherThreads) {
  for (int f = 0; f < 12; ++f) {
    Write("-w/s" + std::to_string(f) + ".jsonl", Fixture(), 1000 + f);
  }
  std::mutex mu;
  std::set<std::thread::id> mapped_on;
  testutil::Override record_thread{
      morvellanobserve::NewEvent, [&](std::string action, std::string category,
                                      morvellanobserve::Severity severity,
                                      morvellanobserve::HarnessInfo harness, std::string version,
                                      std::string message, morvellanobserve::Origin origin,
                                      std::optional<morvellanobserve::RunInfo> run,
                                      std::string fidelity) {
        {
          std::lock_guard lock(mu);
          mapped_on.insert(std::this_thread::get_id());
        }
        return morvellanobserve::DefaultNewEvent(
            std::move(action), std::move(category), std::move(severity), std::move(harness),
            std::move(version), std::move(message), std::move(origin), std::move(run),
            std::move(fidelity));
      }};
  const int before = sessionsync::ReadJobs();
  sessionsync::SetReadJobs(4);
  opts_.LogPath = (TempDir() / "log" / "runtime.jsonl").string();
  auto got = CollectOnce(opts_);
  sessionsync::SetReadJobs(before);
  ASSERT_FALSE(got.error) << got.error->Message();
  EXPECT_EQ(got.summary.sessions_changed, 12);
  EXPECT_TRUE(mapped_on.size() > 1 ||
              (mapped_on.size() == 1 && *mapped_on.begin() != std::this_thread::get_id()));
}


// The cursors are saved at a pace, not after every transcript: a pass
// killed between two transcripts, after the log took the events of some
// whose cursors were not saved yet, is followed by one that writes every
// event still missing exactly once, in the order one uninterrupted pass
// writes them, and leaves the same cursors.
TEST_F(ClaudeCollectTest, APassKilledBetweenTranscriptsIsFinishedOnceByTheNext) {
  for (int f = 0; f < 6; ++f) {
    std::string body;
    for (int n = 0; n < 8; ++n) {
      const std::string id = std::to_string(f) + "-" + std::to_string(n);
      const std::string ts = fmt::format("2026-03-01T08:{:02}:{:02}.000Z", 10 + f, n);
      body += fmt::format(
          R"({{"type":"user","uuid":"u-{0}","sessionId":"s{1}","cwd":"/w","timestamp":"{2}","message":{{"role":"user","content":"step {0}"}}}})"
          "\n",
          id, f, ts);
      body += fmt::format(
          R"({{"type":"assistant","uuid":"a-{0}","sessionId":"s{1}","requestId":"r-{2}","timestamp":"{3}","message":{{"id":"m-{2}","model":"claude-sonnet-4-5","usage":{{"input_tokens":100,"output_tokens":{4}}},"content":[{{"type":"text","text":"done {0}"}}]}}}})"
          "\n",
          id, f, id, ts, 40 + f);
    }
    Write("-w/s" + std::to_string(f) + ".jsonl", body, 1700000000 + f);
  }
  const int before = sessionsync::ReadJobs();
  auto options_in = [&](const std::string& name) {
    CollectOptions o = opts_;
    o.LogPath = (TempDir() / name / "runtime.jsonl").string();
    o.StatePath = (TempDir() / name / "claude.json").string();
    return o;
  };
  const CollectOptions clean_opts = options_in("clean");
  morvellanobserve::ResetDedupeTailCache();
  auto clean = CollectOnce(clean_opts);
  ASSERT_FALSE(clean.error) << clean.error->Message();
  const auto want = testutil::LoggedEventIds(clean_opts.LogPath);
  ASSERT_EQ(want.size(), 150u);

  struct Case {
    const char* name;
    int jobs;
    int step_ms;  // how far the clock moves with each transcript
    int kill_at;  // killed when the pass asks the clock for the n-th time
  };
  const Case cases[] = {
      {"no cursor saved before the kill", 1, 0, 3},
      {"no cursor saved before the kill, mapped ahead", 4, 0, 3},
      {"the cursors of the transcripts before the last one saved", 1, 1000, 2},
      {"killed after the last transcript", 4, 0, 6},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const CollectOptions o = options_in(fmt::format("killed-{}-{}-{}", c.jobs, c.step_ms, c.kill_at));
    ASSERT_TRUE(sessionsync::testsupport::PassKilledAtClockRead(c.kill_at, c.step_ms, [&] {
      sessionsync::SetReadJobs(c.jobs);
      (void)CollectOnce(o);
    }));
    const auto first = testutil::LoggedEventIds(o.LogPath);
    EXPECT_GT(first.size(), 0u);
    // A clock that does not move saves nothing before the pass ends.
    EXPECT_EQ(fs::exists(o.StatePath), c.step_ms > 0);

    morvellanobserve::ResetDedupeTailCache();
    auto again = CollectOnce(o);
    ASSERT_FALSE(again.error) << again.error->Message();
    EXPECT_EQ(testutil::LoggedEventIds(o.LogPath), want);
    // A pass that appends nothing at all keeps the count of what it sent.
    if (first.size() < want.size()) {
      EXPECT_EQ(again.summary.events_emitted, static_cast<int64_t>(want.size() - first.size()));
    }
    EXPECT_EQ(testutil::ReadFileOrDie(o.StatePath), testutil::ReadFileOrDie(clean_opts.StatePath));
    EXPECT_EQ(testutil::ReadFileOrDie(o.LogPath), testutil::ReadFileOrDie(clean_opts.LogPath));
  }
  sessionsync::SetReadJobs(before);
}

}  // namespace
}  // namespace wispen::claudesession
