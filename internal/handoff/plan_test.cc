#include "internal/handoff/plan.h"

#include <fcntl.h>
#include <signal.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "lib/sys/sys.h"
#include "lib/testutil/testutil.h"

namespace wispen::handoff {
namespace {

namespace fs = std::filesystem;

class PlanTest : public testutil::TempHomeTest {
 protected:
  void SetUp() override {
    TempHomeTest::SetUp();
    work_ = (TempDir() / "work").string();
    fs::create_directories(work_);
    store_file_ = (TempDir() / "session.jsonl").string();
    std::ofstream(store_file_) << "{}\n";
  }

  Session Make(std::string harness, std::string id) {
    Session s;
    s.Harness = std::move(harness);
    s.ID = std::move(id);
    s.Directory = work_;
    s.SourcePath = store_file_;
    return s;
  }

  ResumeOptions Options() {
    ResumeOptions o;
    o.BriefPath = (TempDir() / "brief.md").string();
    o.LookPath = [](std::string_view name) -> Result<std::string> {
      if (name == "missing-tool" || name == "qwen-absent") return errors::New("not found");
      return "/fake/bin/" + std::string(name);
    };
    return o;
  }

  std::string work_, store_file_;
};

TEST_F(PlanTest, ChoosesNativeOrNewSession) {
  struct Case {
    const char* name;
    Session session;
    std::function<void(ResumeOptions&)> adjust;
    std::string mode, reason, executable;
    std::vector<std::string> first_args;
  };
  Session recorded = Make("claude_code", "c-1");
  recorded.Store = "recorded";
  Session dash = Make("codex_cli", "-rf");
  Session gone = Make("claude_code", "c-2");
  gone.SourcePath = (TempDir() / "deleted.jsonl").string();
  Session cline_history = Make("cline", "t-1");
  cline_history.Store = "history";
  const Case cases[] = {
      {"claude native", Make("claude_code", "c-1"), nullptr, "native", "", "/fake/bin/claude",
       {"--resume", "c-1"}},
      {"claude recorded uses its transcript", recorded, nullptr, "native", "",
       "/fake/bin/claude", {"--resume", store_file_}},
      {"codex native", Make("codex_cli", "x-1"), nullptr, "native", "", "/fake/bin/codex",
       {"resume", "x-1"}},
      {"an id that reads as an option is never passed", dash, nullptr, "new_session",
       "not_resumable", "/fake/bin/codex", {}},
      {"requested", Make("claude_code", "c-1"), [](ResumeOptions& o) { o.NewSession = true; },
       "new_session", "requested", "/fake/bin/claude", {}},
      {"other runtime", Make("claude_code", "c-1"),
       [](ResumeOptions& o) { o.Target = "qwen_code"; }, "new_session", "other_runtime",
       "/fake/bin/qwen", {"--approval-mode", "default", "--prompt-interactive"}},
      {"from the log", Make("claude_code", "c-1"), [](ResumeOptions& o) { o.FromLog = true; },
       "new_session", "runtime_log_only", "/fake/bin/claude", {}},
      {"session file gone", gone, nullptr, "new_session", "session_file_missing",
       "/fake/bin/claude", {}},
      {"cline history", cline_history, nullptr, "new_session", "not_resumable",
       "/fake/bin/cline", {"--tui", "--auto-approve", "false"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ResumeOptions o = Options();
    if (c.adjust) c.adjust(o);
    auto plan = PlanResume(c.session, o);
    ASSERT_TRUE(plan) << plan.error().Message();
    EXPECT_EQ(plan->Mode, c.mode);
    EXPECT_EQ(plan->Reason, c.reason);
    EXPECT_EQ(plan->Executable, c.executable);
    EXPECT_EQ(plan->Dir, work_);
    ASSERT_GE(plan->Args.size(), c.first_args.size());
    EXPECT_EQ(std::vector<std::string>(plan->Args.begin(),
                                       plan->Args.begin() + c.first_args.size()),
              c.first_args);
    if (c.mode == "native") {
      EXPECT_EQ(plan->BriefPath, "");
      EXPECT_EQ(plan->Args, c.first_args);
    } else {
      EXPECT_EQ(plan->BriefPath, o.BriefPath);
      // The prompt is the last word and names the brief by path only.
      EXPECT_NE(plan->Args.back().find(o.BriefPath), std::string::npos);
    }
  }
}

TEST_F(PlanTest, RefusalsNameWhatToDo) {
  struct Case {
    const char* name;
    Session session;
    std::function<void(ResumeOptions&)> adjust;
    std::string prefix;
  };
  Session hermes_gone = Make("hermes", "h-1");
  hermes_gone.SourcePath.clear();
  const Case cases[] = {
      {"runtime without launcher", Make("deepseek_harness", "d-1"), nullptr,
       "wispen handoff cannot start DeepSeek Harness; continue the session in another runtime "
       "with --agent (supported: claude, codex,"},
      {"target without launcher", Make("claude_code", "c-1"),
       [](ResumeOptions& o) { o.Target = "zed_agent"; },
       "Zed Agent cannot be started by wispen handoff (supported: claude,"},
      {"hermes as another runtime", Make("claude_code", "c-1"),
       [](ResumeOptions& o) { o.Target = "hermes"; },
       "Hermes Agent can only reopen its own sessions; it cannot start a new session from a brief "
       "(pass --agent with one of: claude,"},
      {"hermes new", Make("hermes", "h-1"), [](ResumeOptions& o) { o.NewSession = true; },
       "Hermes Agent cannot start a new session from a brief, which this session needs because a "
       "new session was requested; pass --agent to continue in one of: claude,"},
      {"hermes file gone", hermes_gone, nullptr,
       "Hermes Agent cannot start a new session from a brief, which this session needs because "
       "the session file is no longer on this machine;"},
      {"not installed", Make("claude_code", "c-1"),
       [](ResumeOptions& o) {
         o.LookPath = [](std::string_view) -> Result<std::string> { return errors::New("x"); };
       },
       "runtime is not installed: Claude Code (claude was not found on PATH)"},
      {"relative brief", Make("claude_code", "c-1"),
       [](ResumeOptions& o) {
         o.NewSession = true;
         o.BriefPath = "brief.md";
       },
       "brief path brief.md is not absolute"},
      {"no brief path", Make("claude_code", "c-1"),
       [](ResumeOptions& o) {
         o.NewSession = true;
         o.BriefPath.clear();
       },
       "a new session needs a brief path"},
      {"a file as directory", Make("claude_code", "c-1"),
       [this](ResumeOptions& o) { o.Dir = store_file_; },
       "directory " + store_file_ +
           " does not exist on this machine; pass --cwd to start somewhere else"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ResumeOptions o = Options();
    if (c.adjust) c.adjust(o);
    auto plan = PlanResume(c.session, o);
    ASSERT_FALSE(plan);
    EXPECT_EQ(plan.error().Message().substr(0, c.prefix.size()), c.prefix)
        << plan.error().Message();
  }
  ResumeOptions o = Options();
  o.LookPath = [](std::string_view) -> Result<std::string> { return errors::New("x"); };
  auto missing = PlanResume(Make("claude_code", "c-1"), o);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(errors::Is(missing.error(), ErrRuntimeNotInstalled));

  Session no_dir = Make("claude_code", "c-1");
  no_dir.Directory.clear();
  auto d = resumeDir("   ", no_dir);
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().Message(), "claude_code session c-1 has no recorded directory; pass --cwd");
  // Spaces only means "not given".
  EXPECT_EQ(*resumeDir("  ", Make("claude_code", "c-1")), work_);
}

TEST_F(PlanTest, DirectoryBoundRuntimesAndLinks) {
  // Grok reopens a session only from the directory it ran in.
  const std::string other = (TempDir() / "other").string();
  fs::create_directories(other);
  const std::string link = (TempDir() / "link").string();
  fs::create_directory_symlink(work_, link);
  ResumeOptions o = Options();
  o.Dir = other;
  EXPECT_EQ(nativeBlocker("grok", Make("grok", "g-1"), o), "other_directory");
  o.Dir = link;
  EXPECT_EQ(nativeBlocker("grok", Make("grok", "g-1"), o), "");
  EXPECT_TRUE(sameDirectory(link, work_));
  EXPECT_FALSE(sameDirectory("", work_));
  EXPECT_TRUE(sameDirectory("/no/such/a/../b", "/no/such/b"));
}

TEST_F(PlanTest, PromptCarriesTheMarkerOnlyWhenWellFormed) {
  std::string p = NewSessionPrompt("/b/brief.md", Make("qwen_code", "s-123456"));
  EXPECT_EQ(p,
            "Continue the work from an earlier Qwen Code session. Wispen wrote a handoff brief of "
            "it at /b/brief.md. Read that file first, then tell me what you understand the task "
            "to be and wait for me to confirm before changing anything.\n\n[wispen-handoff "
            "from=qwen_code session=s-123456]");
  std::string bad = NewSessionPrompt("/b/brief.md", Make("qwen_code", "bad id with spaces"));
  EXPECT_EQ(bad.find("[wispen-handoff"), std::string::npos);
  EXPECT_EQ(ReasonText("nonsense"), "nonsense");
}

TEST(LaunchEnvTest, OverridesRemoveAndAdd) {
  std::vector<std::string> env{"A=1", "COPILOT_ALLOW_ALL=1", "copilot_allow_all=2", "B=2"};
  EXPECT_EQ(launchEnv(env, {}), env);
  EXPECT_EQ(launchEnv(env, {{"COPILOT_ALLOW_ALL", ""}, {"GOOSE_MODE", "approve"}, {"A", "9"}}),
            (std::vector<std::string>{"copilot_allow_all=2", "B=2", "A=9", "GOOSE_MODE=approve"}));
}

TEST_F(PlanTest, LaunchRunsInTheDirectoryAndPassesTheExitCode) {
  const std::string out = (TempDir() / "out").string();
  Plan plan;
  plan.Executable = "/bin/sh";
  plan.Args = {"-c", "pwd > '" + out + "'; echo \"${DROP-unset} ${KEEP}\" >> '" + out +
                         "'; exit 3"};
  plan.Dir = work_;
  plan.Env = {{"DROP", ""}, {"KEEP", "kept"}};
  SetEnv("DROP", "present");
  int null = ::open("/dev/null", O_RDWR);
  LaunchStreams streams{null, null, null};
  auto code = Launch(streams, plan);
  ASSERT_TRUE(code);
  EXPECT_EQ(*code, 3);
  auto text = sys::ReadFile(out);
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, fs::canonical(work_).string() + "\nunset kept\n");

  // A started hook that fails kills the runtime.
  plan.Args = {"-c", "sleep 30"};
  auto failed = LaunchWithStarted(streams, [] { return Status(errors::New("no status")); }, plan);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Message(), "no status");

  // A runtime ended by a signal is -1; one that cannot start is an error.
  plan.Args = {"-c", "kill -TERM $$"};
  EXPECT_EQ(*Launch(streams, plan), -1);
  plan.Executable = (TempDir() / "nothing").string();
  EXPECT_FALSE(Launch(streams, plan));
  ::close(null);
}

TEST_F(PlanTest, InterruptsReachTheRuntimeOnly) {
  // The runtime interrupts its parent, as a Ctrl+C typed in the shared
  // terminal would; the parent lives on and gets the runtime's own code.
  struct sigaction before {};
  ::sigaction(SIGINT, nullptr, &before);
  Plan plan;
  plan.Executable = "/bin/sh";
  plan.Args = {"-c", "trap 'exit 5' INT; kill -INT $PPID; kill -INT $$; sleep 5; exit 1"};
  plan.Dir = work_;
  int null = ::open("/dev/null", O_RDWR);
  auto code = Launch({null, null, null}, plan);
  ::close(null);
  ASSERT_TRUE(code);
  EXPECT_EQ(*code, 5);
  struct sigaction after {};
  ::sigaction(SIGINT, nullptr, &after);
  EXPECT_EQ(after.sa_handler, before.sa_handler);
}

}  // namespace
}  // namespace wispen::handoff
