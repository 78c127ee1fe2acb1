#include "cmd/handoff/resume.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include "cmd/commands.h"
#include "cmd/handoff/handoff.h"
#include "lib/json/value.h"
#include "lib/sys/process.h"
#include "lib/testutil/testutil.h"

namespace wispen::cmd {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::string kResumeWispen = std::string(WISPEN_BINARY_DIR) + "/cmd/wispen";

class HandoffResumeTest : public testutil::TempHomeTest {
 protected:
  void SetUp() override {
    TempHomeTest::SetUp();
    SetEnv("TZ", "UTC");
    w_ = (TempDir() / "w").string();
    fs::create_directories(w_);
    log_ = UserBaseDir() / "logs" / "runtime.jsonl";
    std::string line1 =
        R"({"timestamp":"2025-01-02T03:04:05Z","event":{"action":"prompt.submitted"},"harness":{"name":"qwen"},"session":{"id":"s-123456","working_directory":")" +
        w_ + R"("},"prompt":{"text":"fix the bug"}})";
    std::string line2 =
        R"({"timestamp":"2025-01-02T09:00:00Z","event":{"action":"prompt.submitted"},"harness":{"name":"dsh"},"session":{"id":"d-777777","working_directory":")" +
        w_ + R"("},"prompt":{"text":"hi"}})";
    testutil::WriteFileOrDie(log_, line1 + "\n" + line2 + "\n");
    bin_ = TempDir() / "bin";
    fs::create_directories(bin_);
    record_ = TempDir() / "record";
    for (const char* name : {"qwen", "copilot", "goose", "claude", "codex", "hermes"}) {
      Fake(name);
    }
    SetEnv("PATH", bin_.string() + ":/usr/bin:/bin");
    SetEnv("COPILOT_ALLOW_ALL", "1");
    SetEnv("FAKE_RECORD", record_.string());
    SetEnv("TMUX", std::nullopt);
    SetEnv("TMUX_TMPDIR", TempDir().string());
  }

  // A runtime that records where and how it ran, then exits with $FAKE_EXIT.
  void Fake(const std::string& name) {
    testutil::WriteFileOrDie(
        bin_ / name,
        "#!/bin/sh\n"
        "{ pwd; for a in \"$@\"; do printf '[%s]' \"$a\"; done; echo;"
        " echo \"allow=${COPILOT_ALLOW_ALL-unset} goose=${GOOSE_MODE-unset}\";"
        " ls \"$HOME/.wispen/endpoint/handoffs\" 2>/dev/null; } > \"$FAKE_RECORD.tmp\"\n"
        "mv \"$FAKE_RECORD.tmp\" \"$FAKE_RECORD\"\n"
        "exit ${FAKE_EXIT:-0}\n");
    fs::permissions(bin_ / name, fs::perms::owner_all);
  }

  Status Run(std::vector<std::string> args, int in_fd = -1) {
    out_.clear();
    err_.clear();
    auto root = std::make_unique<cli::Command>("wispen", "test root");
    root->AddCommand(NewHandoffCommand());
    root->silence_errors = true;
    root->SetOut(&out_);
    root->SetErr(&err_);
    if (in_fd >= 0) root->SetIn(in_fd);
    args.insert(args.begin(), "handoff");
    args.push_back("--log-path");
    args.push_back(log_.string());
    testutil::Override now{sys::Now, [] {
                             return std::chrono::system_clock::time_point(
                                 std::chrono::seconds(1767225600));
                           }};
    testutil::Override exit{handoffExit, [this](int code) { exited_ = code; }};
    return root->Execute(args);
  }

  fs::path BriefDir() const { return UserBaseDir() / "handoffs"; }

  std::string w_;
  fs::path log_, bin_, record_;
  cli::StringWriter out_, err_;
  std::optional<int> exited_;
};

TEST_F(HandoffResumeTest, RefusalsWriteNothing) {
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  const Case cases[] = {
      {{"resume", "s-123456", "--json"}, "--json describes the plan and needs --print"},
      {{"resume", "s-123456", "--launch", "bogus"},
       R"(--launch: launch mode must be "current", "auto", "new-terminal" or "tmux")"},
      {{"resume", "d-777777", "--print"},
       "wispen handoff cannot start DeepSeek Harness; continue the session in another runtime "
       "with --agent (supported: claude, codex, opencode, kilo_code, cline, pi, prime, droid, "
       "copilot, hermes, fx, grok, openclaw, cursor, omp, gemini, qwen, kiro, agy, devin, muse, "
       "openhands, goose)"},
      {{"resume", "s-123456", "--agent", "hermes", "--print"},
       "Hermes Agent can only reopen its own sessions; it cannot start a new session from a brief "
       "(pass --agent with one of: claude, codex, opencode, kilo_code, cline, pi, prime, droid, "
       "copilot, grok, openclaw, cursor, omp, gemini, qwen, kiro, agy, devin, muse, openhands, "
       "goose)"},
      {{"resume", "s-123456", "--cwd", log_.string(), "--print"},
       "directory " + log_.string() +
           " does not exist on this machine; pass --cwd to start somewhere else"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.err);
    Status s = Run(c.args);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().Message(), c.err);
  }
  fs::remove(bin_ / "qwen");
  Status s = Run({"resume", "s-123456", "--print"});
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Message(),
            "runtime is not installed: Qwen Code (qwen was not found on PATH)");
  EXPECT_FALSE(fs::exists(BriefDir()));
}

TEST_F(HandoffResumeTest, PrintShowsThePlan) {
  ASSERT_TRUE(Run({"resume", "s-123456", "--print", "--json"})) << err_.str();
  auto plan = json::Parse(out_.str());
  ASSERT_TRUE(plan) << out_.str();
  std::vector<std::string> keys;
  for (const auto& m : plan->members()) keys.push_back(m.key);
  EXPECT_EQ(keys, (std::vector<std::string>{"mode", "reason", "source", "target", "executable",
                                            "args", "dir", "brief_path"}));
  EXPECT_EQ(plan->Find("mode")->text(), "new_session");
  EXPECT_EQ(plan->Find("reason")->text(), "runtime_log_only");
  EXPECT_EQ(plan->Find("target")->text(), "qwen_code");
  EXPECT_EQ(plan->Find("executable")->text(), (bin_ / "qwen").string());
  EXPECT_EQ(plan->Find("dir")->text(), w_);
  const std::string brief = plan->Find("brief_path")->text();
  EXPECT_EQ(brief.substr(0, BriefDir().string().size() + 1), BriefDir().string() + "/");
  const auto& args = plan->Find("args")->items();
  ASSERT_EQ(args.size(), 4u);
  EXPECT_EQ(args[0].text(), "--approval-mode");
  EXPECT_EQ(args[1].text(), "default");
  EXPECT_EQ(args[2].text(), "--prompt-interactive");
  EXPECT_TRUE(args[3].text().ends_with("\n\n[wispen-handoff from=qwen_code session=s-123456]"));
  EXPECT_NE(args[3].text().find(brief), std::string::npos);
  // "<", ">" and "&" would be escaped; the prompt has none, the JSON no raw newline.
  EXPECT_EQ(out_.str().find("\n\n"), std::string::npos);

  ASSERT_TRUE(Run({"resume", "s-123456", "--print", "--agent", "copilot"})) << err_.str();
  const std::string text = out_.str();
  EXPECT_TRUE(text.starts_with("Starting a new GitHub Copilot CLI session from Qwen Code session "
                               "s-123456 (it continues in a different runtime)\n  brief:     " +
                               BriefDir().string() + "/"))
      << text;
  EXPECT_NE(text.find("\n  directory: " + w_ +
                      "\n  env:       unset COPILOT_ALLOW_ALL, unset COPILOT_PLAN_THEN_AUTOPILOT\n"
                      "  command:   " +
                      (bin_ / "copilot").string() + " -i 'Continue the work"),
            std::string::npos)
      << text;
  EXPECT_FALSE(fs::exists(BriefDir()));
}

TEST_F(HandoffResumeTest, AsksBeforeLaunching) {
  testutil::Override interactive{handoffIsInteractive, [] { return false; }};
  Status s = Run({"resume", "s-123456"});
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Message(),
            "not running in a terminal; pass --yes to launch, or --print to see the command");
  EXPECT_TRUE(err_.str().starts_with("Starting a new Qwen Code session from Qwen Code session"));
  EXPECT_FALSE(fs::exists(BriefDir()));

  struct Case {
    std::string answer;
    bool launched;
  } cases[] = {{"n\n", false}, {"", false}, {"no thanks\n", false}, {"\n", true}, {"YES", true}};
  testutil::Override yes{handoffIsInteractive, [] { return true; }};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.answer);
    fs::remove(record_);
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    ASSERT_EQ(::write(fds[1], c.answer.data(), c.answer.size()),
              static_cast<ssize_t>(c.answer.size()));
    ::close(fds[1]);
    fs::remove_all(BriefDir());
    Status st = Run({"resume", "s-123456"}, fds[0]);
    ::close(fds[0]);
    ASSERT_TRUE(st) << st.error().Message();
    EXPECT_EQ(fs::exists(record_), c.launched);
    EXPECT_NE(err_.str().find("Continue? [Y/n] "), std::string::npos);
    if (!c.launched) {
      EXPECT_TRUE(err_.str().ends_with(c.answer.empty() ? "\nCancelled.\n" : "Cancelled.\n"));
    }
  }
}

TEST_F(HandoffResumeTest, RunsTheRuntimeHereAndPassesItsExitCode) {
  SetEnv("FAKE_EXIT", "3");
  ASSERT_TRUE(Run({"resume", "s-123456", "--yes"})) << err_.str();
  EXPECT_EQ(exited_, 3);
  std::string record = testutil::ReadFileOrDie(record_);
  EXPECT_TRUE(record.starts_with(fs::canonical(w_).string() +
                                 "\n[--approval-mode][default][--prompt-interactive][Continue"))
      << record;
  // The brief was in place (0600) before the runtime started.
  EXPECT_NE(record.find("\nqwen_code-s-123456-20260101T000000.000Z.md\n"), std::string::npos)
      << record;
  fs::path brief = BriefDir() / "qwen_code-s-123456-20260101T000000.000Z.md";
  EXPECT_EQ(fs::status(brief).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);

  SetEnv("FAKE_EXIT", "0");
  exited_.reset();
  fs::remove_all(BriefDir());
  ASSERT_TRUE(Run({"resume", "s-123456", "--yes", "--agent", "copilot"})) << err_.str();
  EXPECT_FALSE(exited_.has_value());
  EXPECT_NE(testutil::ReadFileOrDie(record_).find("allow=unset goose=unset"), std::string::npos);
  fs::remove_all(BriefDir());
  ASSERT_TRUE(Run({"resume", "s-123456", "--yes", "--agent", "goose"})) << err_.str();
  EXPECT_NE(testutil::ReadFileOrDie(record_).find("allow=1 goose=approve"), std::string::npos);
}

TEST(ShellCommandTest, QuotesForAPosixShell) {
  EXPECT_EQ(shellCommand({"/usr/bin/qwen", "--x=1,2", "a b", "", "it's", "@:_/."}),
            "/usr/bin/qwen --x=1,2 'a b' '' 'it'\\''s' @:_/.");
  EXPECT_EQ(describeHandoffEnv({{"B", "1"}, {"A", ""}}), "unset A, B=1");
}

// The plan the user confirms shows the store's session id and folder with
// their controls escaped.
TEST(ShellCommandTest, ThePlanShowsAgentTextEscaped) {
  handoff::Plan plan;
  plan.Mode = "native";
  plan.Source.Harness = "codex";
  plan.Source.ID = "s\x1b]0;owned\x07";
  plan.Dir = "/w/\xe2\x80\xaeppa";
  plan.Executable = "/usr/bin/codex";
  plan.Args = {"resume", "s\x1b]0;owned\x07"};
  cli::StringWriter out;
  describeHandoffPlan(out, plan);
  EXPECT_NE(out.str().find("session s\\x1b]0;owned\\x07 in /w/\\u202eppa\n"), std::string::npos) << out.str();
  EXPECT_EQ(out.str().find('\x1b'), std::string::npos) << out.str();
  EXPECT_EQ(out.str().find("\xe2\x80\xae"), std::string::npos) << out.str();
}

// The detached launch, for real: tmux runs this program's `handoff _launch`.
TEST_F(HandoffResumeTest, DetachedLaunchInTmux) {
  sys::RunOptions o;
  o.argv = {kResumeWispen, "handoff", "resume", "s-123456", "--yes", "--launch", "tmux",
            "--log-path", log_.string()};
  o.stderr_to = sys::RunOptions::Stderr::kCapture;
  o.deadline = 60s;
  sys::RunResult r = sys::RunProgram(o);
  ASSERT_TRUE(r.Succeeded()) << r.output << r.error_output;
  ASSERT_TRUE(r.output.starts_with("Launched Qwen Code with tmux.\nAttach with: tmux attach -t "
                                   "wispen-handoff-"))
      << r.output;
  const std::string session = r.output.substr(r.output.rfind(' ') + 1, 23);
  for (int i = 0; i < 400 && !fs::exists(record_); ++i) std::this_thread::sleep_for(25ms);
  std::string record = testutil::ReadFileOrDie(record_);
  EXPECT_TRUE(record.starts_with(fs::canonical(w_).string() +
                                 "\n[--approval-mode][default][--prompt-interactive][Continue"))
      << record;
  sys::RunOptions kill;
  kill.argv = {"tmux", "kill-server"};
  kill.search_path = true;
  (void)sys::RunProgram(kill);
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(BriefDir())) {
    left.push_back(e.path().filename().string());
  }
  ASSERT_EQ(left.size(), 1u);
  EXPECT_TRUE(left[0].ends_with(".md"));
  EXPECT_EQ(session.size(), 23u);
}

TEST_F(HandoffResumeTest, DetachedLaunchInANewTerminal) {
  // A terminal that runs its command in the background and returns.
  testutil::WriteFileOrDie(bin_ / "faketerm",
                           "#!/bin/sh\n[ \"$1\" = -e ] && shift\n\"$@\" >/dev/null 2>&1 &\n");
  fs::permissions(bin_ / "faketerm", fs::perms::owner_all);
  SetEnv("TERMINAL", "faketerm");
  SetEnv("DISPLAY", ":0");
  SetEnv("SSH_CONNECTION", std::nullopt);
  SetEnv("SSH_TTY", std::nullopt);
  auto run = [&](const std::string& mode) {
    sys::RunOptions o;
    o.argv = {kResumeWispen, "handoff", "resume",   "s-123456",   "--yes",
              "--launch",    mode,      "--log-path", log_.string()};
    o.stderr_to = sys::RunOptions::Stderr::kCapture;
    o.deadline = 60s;
    return sys::RunProgram(o);
  };
  sys::RunResult r = run("new-terminal");
  ASSERT_TRUE(r.Succeeded()) << r.output << r.error_output;
  EXPECT_EQ(r.output, "Launched Qwen Code with faketerm.\n");
  for (int i = 0; i < 400 && !fs::exists(record_); ++i) std::this_thread::sleep_for(25ms);
  EXPECT_TRUE(fs::exists(record_));

  SetEnv("SSH_CONNECTION", "10.0.0.1 22 10.0.0.2 22");
  r = run("new-terminal");
  EXPECT_EQ(r.ExitCode(), 1);
  EXPECT_TRUE(r.error_output.ends_with(
            "\nError: launch Qwen Code: open a new Linux terminal: no local graphical display is "
            "available; use --launch tmux\n"))
      << r.error_output;
  r = run("auto");
  EXPECT_TRUE(r.Succeeded()) << r.error_output;
  EXPECT_TRUE(r.output.starts_with("Launched Qwen Code with tmux.\n")) << r.output;
  sys::RunOptions kill;
  kill.argv = {"tmux", "kill-server"};
  kill.search_path = true;
  (void)sys::RunProgram(kill);
}

}  // namespace
}  // namespace wispen::cmd
