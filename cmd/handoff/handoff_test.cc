#include "cmd/handoff/handoff.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utime.h>

#include <cstdlib>
#include <filesystem>

#include "cmd/commands.h"
#include "lib/testutil/testutil.h"

namespace wispen::cmd {
namespace {

namespace fs = std::filesystem;

class HandoffCommandTest : public testutil::TempHomeTest {
 protected:
  void SetUp() override {
    TempHomeTest::SetUp();
    SetEnv("TZ", "UTC");
    w_ = (TempDir() / "w").string();
    fs::create_directories(w_);
    log_ = UserBaseDir() / "logs" / "runtime.jsonl";
  }

  std::string Line(std::string_view harness, std::string_view id, std::string_view ts,
                   std::string_view action, std::string_view members = "") {
    return fmt::format(R"({{"timestamp":"{}","event":{{"action":"{}"}},"harness":{{"name":"{}"}},)"
                       R"("session":{{"id":"{}","working_directory":"{}"}}{}}})",
                       ts, action, harness, id, w_, members) +
           "\n";
  }

  // The runtime log of the scenario: a qwen session, a bookkeeping-only
  // session, a DeepSeek Harness session and a line that is not JSON.
  void WriteScenarioLog() {
    std::string log =
        Line("qwen", "s-123456", "2025-01-02T03:04:05Z", "prompt.submitted",
             R"(,"prompt":{"text":"fix the bug"},"branch":"main")") +
        Line("qwen", "s-123456", "2025-01-02T03:05:00Z", "command.executed",
             R"(,"command":{"command":"go test ./...","exit_code":1,"output":"FAIL"})") +
        Line("qwen", "s-123456", "2025-01-02T03:06:00Z", "file.modified",
             R"(,"file":{"path":"a.go"})") +
        Line("qwen", "s-123456", "2025-01-02T03:07:00Z", "file.modified",
             R"(,"file":{"path":"a.go"})") +
        Line("qwen", "shared-000001", "2025-01-02T08:00:00Z", "session.shared") +
        Line("dsh", "d-777777", "2025-01-02T09:00:00Z", "prompt.submitted",
             R"(,"prompt":{"text":"hi"})") +
        "not json\n";
    testutil::WriteFileOrDie(log_, log);
  }

  void AppendLog(const std::string& lines) {
    std::string old = fs::exists(log_) ? testutil::ReadFileOrDie(log_) : "";
    testutil::WriteFileOrDie(log_, old + lines);
  }

  Status Run(std::vector<std::string> args) {
    out_.clear();
    err_.clear();
    auto root = std::make_unique<cli::Command>("wispen", "test root");
    root->AddCommand(NewHandoffCommand());
    root->silence_errors = true;
    root->SetOut(&out_);
    root->SetErr(&err_);
    args.insert(args.begin(), "handoff");
    testutil::Override now{
        sys::Now, [] {
          return std::chrono::system_clock::time_point(std::chrono::seconds(1767225600)) +
                 std::chrono::milliseconds(250);  // 2026-01-01
        }};
    return root->Execute(args);
  }

  static void Touch(const fs::path& p, int64_t seconds) {
    struct utimbuf t {
      static_cast<time_t>(seconds), static_cast<time_t>(seconds)
    };
    ASSERT_EQ(::utime(p.c_str(), &t), 0);
  }

  std::string w_;
  fs::path log_;
  cli::StringWriter out_;
  cli::StringWriter err_;
};

TEST_F(HandoffCommandTest, ListFromTheRuntimeLog) {
  WriteScenarioLog();
  ASSERT_TRUE(Run({"list", "--json"}));
  EXPECT_EQ(out_.str(), fmt::format(R"({{
  "sessions": [
    {{
      "harness": "deepseek_harness",
      "id": "d-777777",
      "title": "hi",
      "directory": "{0}",
      "updated_at": "2025-01-02T09:00:00Z"
    }},
    {{
      "harness": "qwen_code",
      "id": "s-123456",
      "title": "fix the bug",
      "directory": "{0}",
      "branch": "main",
      "updated_at": "2025-01-02T03:07:00Z"
    }}
  ]
}}
)",
                                    w_));
  EXPECT_EQ(err_.str(), "");

  ASSERT_TRUE(Run({"list", "--harness", "qwen"}));
  std::string pad(w_.size() > 9 ? w_.size() - 9 + 2 : 2, ' ');
  EXPECT_EQ(out_.str(), "ID        RUNTIME    UPDATED     DIRECTORY" + pad + "TITLE\n" +
                            "s-123456  qwen_code  2025-01-02  " + w_ + "  fix the bug\n");

  ASSERT_TRUE(Run({"list", "--limit", "1", "--json"}));
  EXPECT_EQ(out_.str().find("s-123456"), std::string::npos);

  testutil::WriteFileOrDie(log_, "");
  ASSERT_TRUE(Run({"list", "--json"}));
  EXPECT_EQ(out_.str(), "{\n  \"sessions\": []\n}\n");
  ASSERT_TRUE(Run({"list"}));
  EXPECT_EQ(out_.str(), "No resumable sessions found.\n");
}

TEST_F(HandoffCommandTest, FlagErrorsComeBeforeAnyStoreIsRead) {
  WriteScenarioLog();
  bool read = false;
  testutil::Override sources{handoffSources, [&](const handoff::StoreDirs& d) {
                               read = true;
                               return handoff::DefaultSources(d);
                             }};
  struct Case {
    std::vector<std::string> args;
    std::string message;
  } cases[] = {
      {{"list", "--here", "--dir", "/x"}, "--here and --dir cannot be combined"},
      {{"list", "--store-dir", "claude"}, "--store-dir \"claude\": want <runtime>=<path>"},
      {{"list", "--store-dir", "=x"}, "--store-dir \"=x\": want <runtime>=<path>"},
      {{"list", "--store-dir", "codex="}, "--store-dir \"codex=\": want <runtime>=<path>"},
      {{"list", "--store-dir", "nobody=/x"},
       "--store-dir \"nobody=/x\": unsupported runtime \"nobody\" (supported: claude, codex, "
       "opencode, kilo_code, cline, pi, prime, droid, copilot, hermes, dsh, zed, fx, grok, "
       "openclaw, cursor, omp, gemini, qwen, kiro, agy, devin, muse, openhands, goose)"},
      {{"list", "--harness", "cowork"},
       "unsupported runtime \"cowork\" (supported: claude, codex, opencode, kilo_code, cline, pi, "
       "prime, droid, copilot, hermes, dsh, zed, fx, grok, openclaw, cursor, omp, gemini, qwen, "
       "kiro, agy, devin, muse, openhands, goose)"},
      {{"list", "--since", "soon"},
       "invalid --since \"soon\": use a duration such as 24h or 7d, a date YYYY-MM-DD, or "
       "RFC3339"},
      {{"export", "s-123456", "--print", "--output-dir", "x"},
       "--print and --output-dir cannot be combined"},
      {{"export", "s-123456", "--print", "--json"}, "--print and --json cannot be combined"},
  };
  for (const auto& c : cases) {
    Status st = Run(c.args);
    ASSERT_FALSE(st) << c.args[1];
    EXPECT_EQ(st.error().Message(), c.message);
    EXPECT_FALSE(read) << c.message;
  }
  EXPECT_FALSE(Run({"export"}));
  EXPECT_FALSE(read);
}

TEST_F(HandoffCommandTest, ExportFromTheRuntimeLog) {
  WriteScenarioLog();
  ASSERT_TRUE(Run({"export", "s-1234"})) << err_.str();
  EXPECT_EQ(err_.str(),
            "note: wispen handoff does not read qwen_code session stores; the brief comes from "
            "Wispen's runtime log and keeps less of each step\n");
  fs::path dir = UserBaseDir() / "handoffs";
  const std::string path = out_.str().substr(0, out_.str().size() - 1);
  EXPECT_EQ(out_.str(), (dir / "qwen_code-s-123456-20260101T000000.250Z.md").string() + "\n");
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  const std::string brief = testutil::ReadFileOrDie(path);
  for (const std::string& line : {
           std::string("- Runtime: Qwen Code (`qwen_code`)\n"),
           std::string("- Session: `s-123456`\n"),
           "- Directory: `" + w_ + "`\n",
           std::string("- Branch: `main`\n"),
           std::string("- Last activity: 2025-01-02T03:07:00Z\n"),
           std::string("- Brief written: 2026-01-01T00:00:00Z\n"),
           std::string("- Activity: 1 prompts, 0 agent messages, 1 commands, 1 files changed, 0 "
                       "tool failures\n"),
           std::string("**Last agent message**\n\n_None recorded._\n\n"),
           std::string("- `a.go` (modified, 2 times)\n"),
           std::string("- `go test ./...` (exit 1)\n"),
           std::string("### command: go test ./... (exit 1) \u00b7 2025-01-02T03:05:00Z\n\n```\n"
                       "FAIL\n```\n\n"),
           std::string("- The working tree may have changed since this session ended. Check `git "
                       "status` and the files above before relying on them.\n- Say what you "
                       "understand the task to be, and confirm it with the user, before changing "
                       "anything.\n"),
       }) {
    EXPECT_NE(brief.find(line), std::string::npos) << line << "\n---\n" << brief;
  }
  EXPECT_NE(brief.find("this brief comes from Wispen's runtime log"), std::string::npos);

  Status missing = Run({"export", "s-123"});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(),
            "session not found: s-123; not in the runtime log " + log_.string() +
                " either (`wispen handoff list` shows what is available)");

  // --print writes nothing; --json reports the origin without the note.
  fs::remove_all(dir);
  ASSERT_TRUE(Run({"export", "d-777777", "--print"}));
  EXPECT_TRUE(out_.str().starts_with("# Handoff brief\n\n"));
  EXPECT_FALSE(fs::exists(dir));
  fs::path other = TempDir() / "out";
  ASSERT_TRUE(Run({"export", "d-777777", "--json", "--output-dir", other.string()}));
  EXPECT_EQ(err_.str(), "");
  EXPECT_NE(out_.str().find("\"from\": \"runtime_log\""), std::string::npos);
  EXPECT_NE(out_.str().find(other.string() + "/deepseek_harness-d-777777-"), std::string::npos);
}

TEST_F(HandoffCommandTest, TwoRuntimesWithOneIdAndAStrangeHarness) {
  AppendLog(Line("qwen", "twice-11", "2025-01-02T03:00:00Z", "prompt.submitted",
                 R"(,"prompt":{"text":"from qwen"})") +
            Line("gemini", "twice-11", "2025-01-02T04:00:00Z", "prompt.submitted",
                 R"(,"prompt":{"text":"from gemini"})") +
            Line("../../x", "odd-1", "2025-01-02T04:00:00Z", "prompt.submitted",
                 R"(,"prompt":{"text":"odd"})"));
  Status both = Run({"export", "twice-11", "--print"});
  ASSERT_FALSE(both);
  EXPECT_EQ(both.error().Message(),
            "in the runtime log " + log_.string() +
                ": session \"twice-11\" matches 2 sessions (qwen_code twice-11, gemini_cli "
                "twice-11); pass the full id or --harness");
  ASSERT_TRUE(Run({"export", "twice-11", "--print", "--harness", "gemini"}));
  EXPECT_NE(out_.str().find("from gemini"), std::string::npos);
  EXPECT_EQ(out_.str().find("from qwen"), std::string::npos);

  ASSERT_TRUE(Run({"export", "odd-1"})) << err_.str();
  fs::path written = out_.str().substr(0, out_.str().size() - 1);
  EXPECT_EQ(written.parent_path(), UserBaseDir() / "handoffs");
  EXPECT_TRUE(written.filename().string().starts_with("_.._x-odd-1-"));
}

TEST_F(HandoffCommandTest, StoresAndTheLogTogether) {
  // Claude: one transcript, also in the log.
  fs::path projects = TempDir() / "claude-projects";
  fs::path transcript = projects / "-w" / "c-5555555.jsonl";
  testutil::WriteFileOrDie(
      transcript,
      fmt::format(
          R"({{"type":"user","uuid":"u-1","sessionId":"c-5555555","cwd":"{0}","gitBranch":"feat","timestamp":"2025-01-03T00:00:00Z","message":{{"role":"user","content":"  port\n the   parser "}}}})"
          "\n",
          w_));
  Touch(transcript, 1735862400);
  AppendLog(Line("claude_code", "c-5555555", "2025-01-03T00:00:00Z", "prompt.submitted",
                 R"(,"prompt":{"text":"logged"})"));
  // Codex: two rollouts of one id.
  fs::path codex = TempDir() / "codex";
  auto rollout = [&](const std::string& stamp, const std::string& ts, const std::string& text) {
    fs::path p = codex / "sessions" / "2025" / "01" / "02" /
                 ("rollout-" + stamp + "-0199a1b2-0000-7000-8000-00000000000c.jsonl");
    testutil::WriteFileOrDie(
        p,
        fmt::format(
            R"({{"timestamp":"{0}","type":"session_meta","payload":{{"id":"0199a1b2-0000-7000-8000-00000000000c","timestamp":"{0}","cwd":"{2}","originator":"codex_cli_rs","cli_version":"0.46.0"}}}})"
            "\n"
            R"({{"timestamp":"{0}","type":"response_item","payload":{{"type":"message","role":"user","content":[{{"type":"input_text","text":"{1}"}}]}}}})"
            "\n",
            ts, text, w_));
    return p;
  };
  Touch(rollout("2025-01-02T01-00-00", "2025-01-02T01:00:00.000Z", "codex one"), 1735779600);
  fs::path newer = rollout("2025-01-02T02-00-00", "2025-01-02T02:00:00.000Z", "codex two");
  Touch(newer, 1735783200);
  // Cline: a task with a history entry and a message file.
  fs::path cline = TempDir() / "cline";
  testutil::WriteFileOrDie(
      cline / "data" / "tasks" / "task-0000000000000001" / "api_conversation_history.json",
      R"([{"role":"user","ts":1700000000000,"content":[{"type":"text","text":"<task>\nAdd a parser\n</task>"}]}])");
  testutil::WriteFileOrDie(
      cline / "data" / "sessions" / "task-0000000000000001" / "task-0000000000000001.messages.json",
      R"({"messages":[{"role":"user","content":"Review it","timestamp":"2023-11-14T22:13:20.500Z"}]})");
  // Hermes: a session without a title.
  fs::path hermes = TempDir() / "hermes.db";
  fs::path sql = TempDir() / "hermes.sql";
  testutil::WriteFileOrDie(sql, R"(
CREATE TABLE sessions (id TEXT PRIMARY KEY, source TEXT, started_at REAL, ended_at REAL, cwd TEXT,
  title TEXT);
CREATE TABLE messages (id INTEGER PRIMARY KEY AUTOINCREMENT, session_id TEXT, role TEXT,
  content TEXT, timestamp REAL, active INTEGER);
INSERT INTO sessions VALUES ('h-000001', 'cli', 1735700000, NULL, '/repo', NULL);
INSERT INTO messages (session_id, role, content, timestamp, active)
  VALUES ('h-000001', 'user', 'document the api', 1735700001, 1);
)");
  ASSERT_EQ(std::system(fmt::format("sqlite3 '{}' < '{}'", hermes.string(), sql.string()).c_str()),
            0);
  const std::vector<std::string> stores = {
      "--claude-projects-dir", projects.string(), "--codex-dir", codex.string(),
      "--cline-dir",           cline.string(),    "--store-dir", "hermes=" + hermes.string()};
  auto with = [&](std::vector<std::string> args) {
    args.insert(args.end(), stores.begin(), stores.end());
    return args;
  };
  ASSERT_TRUE(Run(with({"list", "--json", "--limit", "0"}))) << err_.str();
  const std::string listed = out_.str();
  EXPECT_EQ(err_.str(), "");
  auto count = [&](const std::string& needle) {
    size_t n = 0;
    for (size_t p = listed.find(needle); p != std::string::npos; p = listed.find(needle, p + 1))
      ++n;
    return n;
  };
  EXPECT_EQ(count("\"id\": \"c-5555555\""), 1u);
  EXPECT_NE(listed.find("\"title\": \"port the parser\""), std::string::npos) << listed;
  EXPECT_NE(listed.find("\"branch\": \"feat\""), std::string::npos);
  EXPECT_NE(listed.find("\"source_path\": \"" + transcript.string() + "\""), std::string::npos);
  EXPECT_EQ(count("0199a1b2-0000-7000-8000-00000000000c\""), 1u);
  EXPECT_NE(listed.find("\"source_path\": \"" + newer.string() + "\""), std::string::npos);
  EXPECT_EQ(count("\"id\": \"task-0000000000000001\""), 1u);
  EXPECT_NE(listed.find("\"store\": \"messages\""), std::string::npos);
  EXPECT_NE(listed.find("\"title\": \"document the api\""), std::string::npos);

  // The Codex brief holds both rollouts' prompts under one start.
  ASSERT_TRUE(Run(with({"export", "0199a1b2-0000-7000-8000-00000000000c", "--print"})));
  EXPECT_NE(out_.str().find("- Activity: 2 prompts"), std::string::npos) << out_.str();
  EXPECT_NE(out_.str().find("codex one"), std::string::npos);
  EXPECT_NE(out_.str().find("**Latest request**\n\n```\ncodex two\n```"), std::string::npos);
  EXPECT_EQ(out_.str().find("runtime log"), std::string::npos);

  // A store session whose file went away after listing falls back to the log.
  int calls = 0;
  {
    testutil::Override gone{handoffSources, [&](const handoff::StoreDirs& d) {
                              if (++calls == 2) fs::remove(transcript);
                              return handoff::DefaultSources(d);
                            }};
    ASSERT_TRUE(Run(with({"export", "c-5555555"}))) << err_.str();
  }
  EXPECT_EQ(calls, 2);
  EXPECT_EQ(err_.str(),
            "note: claude_code session c-5555555 is no longer in its runtime's store; the brief "
            "comes from Wispen's runtime log and keeps less of each step\n");
  std::string fallback = testutil::ReadFileOrDie(out_.str().substr(0, out_.str().size() - 1));
  EXPECT_NE(fallback.find("```\nlogged\n```"), std::string::npos);
}

TEST_F(HandoffCommandTest, UnreadableStoreWarnsAndIsNotBypassed) {
  WriteScenarioLog();
  fs::path bad = TempDir() / "hermes-bad.db";
  testutil::WriteFileOrDie(bad, "this file is not a database, and never was one at all");
  AppendLog(Line("hermes", "h-424242", "2025-01-02T10:00:00Z", "prompt.submitted",
                 R"(,"prompt":{"text":"from hermes"})"));
  const std::string flag = "hermes=" + bad.string();
  ASSERT_TRUE(Run({"list", "--store-dir", flag}));
  EXPECT_TRUE(err_.str().starts_with("warning: could not read hermes: ")) << err_.str();
  EXPECT_NE(out_.str().find("s-123456"), std::string::npos);
  ASSERT_TRUE(Run({"list", "--json", "--store-dir", flag}));
  EXPECT_NE(out_.str().find("\"warnings\": [\n    \"hermes: "), std::string::npos) << out_.str();

  Status refused = Run({"export", "h-424242", "--store-dir", flag});
  ASSERT_FALSE(refused);
  const std::string m = refused.error().Message();
  EXPECT_TRUE(m.starts_with("the hermes session store could not be read (")) << m;
  EXPECT_TRUE(
      m.ends_with("); fix that rather than build the brief from the runtime log, which "
                  "keeps less"))
      << m;
  EXPECT_FALSE(fs::exists(UserBaseDir() / "handoffs"));
  // A session of another runtime is still exported.
  ASSERT_TRUE(Run({"export", "s-123456", "--store-dir", flag, "--print"}));
}

// A store the user cannot read, as an ordinary user (root reads everything).
class HandoffAsUserTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to change to the unprivileged account";
    char tmpl[] = "/tmp/wispen-handoff-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    ASSERT_EQ(::chmod(root_.c_str(), 0755), 0);
    u_ = root_ + "/u";
    fs::create_directories(u_ + "/home");
  }
  void TearDown() override {
    std::error_code ec;
    if (!root_.empty()) fs::remove_all(root_, ec);
  }
  std::pair<int, std::string> Wispen(const std::string& args) {
    std::string out = root_ + "/out";
    std::string line = fmt::format(
        "setpriv --reuid=65534 --regid=65534 --clear-groups env -i PATH=/usr/bin:/bin "
        "HOME={0}/home TZ=UTC {1} handoff {2} >{3} 2>&1",
        u_, std::string(WISPEN_BINARY_DIR) + "/cmd/wispen", args, out);
    int status = std::system(line.c_str());
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, testutil::ReadFileOrDie(out)};
  }
  std::string root_, u_;
};

TEST_F(HandoffAsUserTest, UnreadableStoreWarnsListsTheRestAndRefusesTheLogCopy) {
  const std::string projects = u_ + "/projects";
  testutil::WriteFileOrDie(projects + "/-w/c-777777.jsonl", "{}\n");
  testutil::WriteFileOrDie(
      u_ + "/home/.wispen/endpoint/logs/runtime.jsonl",
      R"({"timestamp":"2025-01-02T03:04:05Z","event":{"action":"prompt.submitted"},)"
      R"("harness":{"name":"qwen"},"session":{"id":"s-123456"},"prompt":{"text":"fix"}})"
      "\n"
      R"({"timestamp":"2025-01-02T03:04:05Z","event":{"action":"prompt.submitted"},)"
      R"("harness":{"name":"claude_code"},"session":{"id":"c-777777"},"prompt":{"text":"x"}})"
      "\n");
  for (const auto& e : fs::recursive_directory_iterator(u_)) {
    ASSERT_EQ(::lchown(e.path().c_str(), 65534, 65534), 0);
  }
  ASSERT_EQ(::lchown(u_.c_str(), 65534, 65534), 0);
  ASSERT_EQ(::chmod(projects.c_str(), 0), 0);

  auto [code, text] = Wispen("list --claude-projects-dir " + projects);
  EXPECT_EQ(code, 0) << text;
  EXPECT_NE(text.find("warning: could not read claude_code: "), std::string::npos) << text;
  EXPECT_NE(text.find("s-123456  qwen_code"), std::string::npos) << text;

  auto [refused, message] = Wispen("export c-777777 --claude-projects-dir " + projects);
  EXPECT_EQ(refused, 1) << message;
  EXPECT_NE(message.find("Error: the claude_code session store could not be read ("),
            std::string::npos)
      << message;
  EXPECT_FALSE(fs::exists(u_ + "/home/.wispen/endpoint/handoffs"));
}

TEST(HandoffHelpers, JoinAgeAndLongHelp) {
  EXPECT_EQ(joinWithAnd({}), "");
  EXPECT_EQ(joinWithAnd({"a"}), "a");
  EXPECT_EQ(joinWithAnd({"a", "b"}), "a and b");
  EXPECT_EQ(joinWithAnd({"a", "b", "c"}), "a, b and c");
  testutil::ScopedEnv tz("TZ", "UTC");
  ::tzset();
  const auto now = std::chrono::system_clock::time_point(std::chrono::seconds(1767225600));
  auto ago = [&](std::chrono::seconds d) { return handoffAge(handoff::TimeAt(now - d), now); };
  using std::chrono::seconds;
  EXPECT_EQ(handoffAge(handoff::Time{}, now), "-");
  EXPECT_EQ(ago(seconds(59)), "just now");
  EXPECT_EQ(ago(seconds(-30)), "just now");
  EXPECT_EQ(ago(seconds(61 * 60)), "1h ago");
  EXPECT_EQ(ago(seconds(5 * 60 + 3)), "5m ago");
  EXPECT_EQ(ago(seconds(47 * 3600 + 59 * 60)), "47h ago");
  EXPECT_EQ(ago(seconds(48 * 3600)), "2025-12-30");

  cli::StringWriter out;
  handoff::Session s;
  s.Harness = "cline";
  s.ID = "t";
  s.Subagent = true;
  s.Title = std::string(60, 'a');
  handoff::Session longer = s;
  longer.Title = std::string(61, 'b');
  printHandoffSessions(out, {s, longer}, now);
  EXPECT_NE(out.str().find(std::string(60, 'a') + "\n"), std::string::npos);
  EXPECT_NE(out.str().find(std::string(59, 'b') + "\u2026\n"), std::string::npos);
  EXPECT_NE(out.str().find("cline (subagent)"), std::string::npos);

  auto group = NewHandoffCommand();
  EXPECT_NE(group->long_help.find("own local session store: Claude Code, Codex CLI, Cline and "
                                  "Hermes Agent.\n"),
            std::string::npos);
}

}  // namespace
}  // namespace wispen::cmd
