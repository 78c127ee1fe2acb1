#include "cmd/endpoint/hooks/hooks.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <tuple>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "cmd/commands.h"
#include "cmd/endpoint/endpoint_root_test.h"
#include "internal/endpoint/harness/harness.h"
#include "internal/endpoint/hooks/hooks.h"
#include "lib/testutil/testutil.h"

namespace wispen::cmd {
namespace {

namespace fs = std::filesystem;

const std::string kWispen = std::string(WISPEN_BINARY_DIR) + "/cmd/wispen";

class EndpointHooksTest : public testutil::TempHomeTest {
 protected:
  Status Run(std::vector<std::string> args) {
    auto root = EndpointTestRoot(out_, err_);
    root->silence_errors = true;
    args.insert(args.begin(), {"endpoint", "hooks", "install"});
    return root->Execute(args);
  }
  cli::StringWriter out_, err_;
};

// What each fake installer reports: the path and message with the extras
// that some targets' advice depends on.
HookInstallRecord FakeRecord(const std::string& target, const std::string& level) {
  HookInstallRecord r;
  r.Path = "/p/" + target;
  r.Message = target + " message";
  const bool project = level == "project";
  if (target == "opencode") {
    r.IgnoredPluginPaths = {"/ignored.ts"};
    r.DefaultPluginPath = "/default/wispen.ts";
  } else if (target == "kilo") {
    r.DefaultPluginPath = "/default/wispen.ts";
    r.Message = "Kilo Code endpoint hooks installed; removed the stale Wispen plugin at /default";
  } else if (target == "goose") {
    r.ShadowedBy = "/proj/plugin";
    r.Message = "goose endpoint hooks are installed, but shadowed by project plugin at /proj/plugin";
  } else if (target == "openclaw") {
    r.ConfigAdvice = {"advice one", "advice two"};
  } else if (target == "grok" && project) {
    r.Message = "Grok endpoint hooks installed; run /hooks-trust in Grok before project hooks execute";
  } else if (target == "qwen" && project) {
    r.Message = "Qwen Code endpoint hooks installed; Qwen Code runs project hooks only in a trusted folder";
  } else if (target == "muse") {
    r.SettingsPath = "/p/muse-settings.json";
  } else if (target == "dsh") {
    r.PatchPath = "/p/cordis.patch.yml";
    r.HasBridge = true;
    r.ProfilesWithoutBridge = {"work", "play"};
    r.BridgeInstallCommand = "dsh plugin --profile work add x@1 y@1";
  }
  return r;
}

TEST_F(EndpointHooksTest, EveryTargetsResultAndAdviceAtBothLevels) {
  std::vector<std::string> calls;
  testutil::Override guard{installHookTarget,
                           [&](const std::string& target, const std::string& level,
                               const std::string& log_path, bool user_mode)
                               -> Result<HookInstallRecord> {
                             calls.push_back(target + "|" + level + "|" + log_path + "|" +
                                             (user_mode ? "user" : "system"));
                             return FakeRecord(target, level);
                           }};
  const std::string goose_advice =
      "Start a new goose session (or restart the desktop app) for the plugin to be discovered.\n";
  const std::string openhands_user =
      "OpenHands reads a repository's own .openhands/hooks.json in preference to this one, and "
      "its agent server (used by the CLI and the GUI) reads only the repository file. Run the "
      "install again with --level project inside a repository to cover those.\n";
  struct Case {
    std::string target;
    std::string user;     // standard output at level user
    std::string project;  // at level project; "=" for the same as user
  };
  const Case cases[] = {
      {"claude", "Claude Code hooks installed: /p/claude\n", "="},
      {"cursor", "Cursor hooks installed: /p/cursor\n", "="},
      {"codex", "Codex CLI endpoint hooks installed: /p/codex\n", "="},
      {"vscode", "VS Code hooks installed: /p/vscode\n", "="},
      {"factory", "Factory hooks installed: /p/factory\n", "="},
      {"opencode",
       "opencode plugin installed: /p/opencode\nopencode message\nWispen's opencode plugin is "
       "also at /default/wispen.ts, which OpenCode sessions started without OPENCODE_CONFIG_DIR "
       "use. OpenCode 1.x sessions started with it load both copies and record each event "
       "twice. If every OpenCode session sets OPENCODE_CONFIG_DIR, remove that file.\n",
       "="},
      {"kilo",
       "Kilo Code plugin installed: /p/kilo\nKilo Code endpoint hooks installed; removed the "
       "stale Wispen plugin at /default\n",
       "="},
      {"openhands", "OpenHands hooks installed: /p/openhands\n" + openhands_user,
       "OpenHands hooks installed: /p/openhands\n"},
      {"kiro", "Kiro hooks installed: /p/kiro\n", "="},
      {"goose",
       "goose hooks installed: /p/goose\ngoose endpoint hooks are installed, but shadowed by "
       "project plugin at /proj/plugin\n" +
           goose_advice,
       "="},
      {"kimi",
       "Kimi Code hooks installed: /p/kimi\nStart a new Kimi Code session (or run /reload) for "
       "the hooks to take effect.\n",
       "="},
      {"cortex",
       "Cortex Code hooks installed: /p/cortex\nStart a new Cortex Code session for the hooks to "
       "take effect.\n",
       "="},
      {"auggie",
       "Auggie CLI hooks installed: /p/auggie\nAuggie CLI: a session already running may keep "
       "the hooks it loaded; start a new one to be sure Wispen's run.\n",
       "="},
      {"vibe",
       "Mistral Vibe hooks installed: /p/vibe\nStart a new Vibe session for the hooks to take "
       "effect.\n",
       "="},
      {"junie",
       "Junie CLI hooks installed: /p/junie\nJunie CLI: no PermissionRequest hook is installed, "
       "because on Junie a hook there that exits 0 approves the action; approvals are not "
       "recorded on this runtime.\n",
       "="},
      {"crush",
       "Crush hooks installed: /p/crush\nCrush: start a new session for the hooks to load. Crush "
       "hooks carry no prompt text and no token usage, so prompts and tokens are not recorded on "
       "this runtime yet.\n",
       "="},
      {"dsh",
       "DeepSeek Harness hooks installed: /p/dsh\nDeepSeek Harness hook bridge mounted in: "
       "/p/cordis.patch.yml\nDeepSeek Harness profile(s) work, play do not have the hook bridge "
       "installed and will boot without hooks. To add it to one: dsh plugin --profile work add "
       "x@1 y@1\nRestart dsh (or rely on its config watcher, if your profile enables HMR) for the "
       "hooks to take effect.\n",
       "="},
      {"cline", "Cline plugin installed: /p/cline\n", "="},
      {"pi", "Pi extension installed: /p/pi\n",
       "Pi extension installed: /p/pi\nProject-level Pi extensions are subject to Pi's "
       "project-trust prompt; a user-level install needs no further interaction.\n"},
      {"omp", "Oh My Pi extension installed: /p/omp\n",
       "Oh My Pi extension installed: /p/omp\nProject-level Oh My Pi extensions cover only this "
       "working directory; a user-level install follows the operator across checkouts.\n"},
      {"prime", "Prime Agent extension installed: /p/prime\n", "="},
      {"omo", "Senpi extension installed: /p/omo\n", "="},
      {"amp",
       "Amp plugin installed: /p/amp\nRestart Amp, or run \"plugins: reload\" from its command "
       "palette, to load it.\n",
       "="},
      {"openclaw",
       "OpenClaw plugin installed: /p/openclaw\nadvice one\nadvice two\nRestart the gateway, or "
       "run `openclaw plugins reload wispen-endpoint`, for OpenClaw to pick the plugin up.\n",
       "OpenClaw plugin installed: /p/openclaw\nProject-level OpenClaw plugins are discovered "
       "relative to the gateway's workspace, not the directory you install from; a user-level "
       "install follows the gateway.\nadvice one\nadvice two\nRestart the gateway, or run "
       "`openclaw plugins reload wispen-endpoint`, for OpenClaw to pick the plugin up.\n"},
      {"grok", "Grok hooks installed: /p/grok\n",
       "Grok hooks installed: /p/grok\nGrok endpoint hooks installed; run /hooks-trust in Grok "
       "before project hooks execute\n"},
      {"qwen", "Qwen Code hooks installed: /p/qwen\n",
       "Qwen Code hooks installed: /p/qwen\nQwen Code endpoint hooks installed; Qwen Code runs "
       "project hooks only in a trusted folder\n"},
      {"muse", "Muse Code hooks installed: /p/muse\nMuse Code settings updated: /p/muse-settings.json\n",
       "="},
      {"hermes",
       "Hermes Agent hooks installed: /p/hermes\nHermes may prompt to trust new shell hooks on "
       "first use; use HERMES_ACCEPT_HOOKS=1 or hooks_auto_accept: true for non-TTY runs.\n",
       "="},
      {"devin-cli", "Devin CLI hooks installed: /p/devin-cli\n", "="},
      {"devin-desktop",
       "Devin Desktop hooks installed: /p/devin-desktop\nDevin Desktop hook files are installed; "
       "generate a Desktop event and check the runtime log to validate execution.\n",
       "="},
      {"antigravity", "Antigravity hooks installed: /p/antigravity\n", "="},
  };
  ASSERT_EQ(std::size(cases), 31u);
  const std::string log = (TempDir() / "l.jsonl").string();
  for (const Case& c : cases) {
    for (const std::string level : {"user", "project"}) {
      SCOPED_TRACE(c.target + " at " + level);
      calls.clear();
      Status st = Run({"--harness", c.target, "--level", level, "--log-path", log});
      ASSERT_TRUE(st) << st.error().Message();
      EXPECT_EQ(out_.str(), level == "project" && c.project != "=" ? c.project : c.user);
      EXPECT_EQ(err_.str(), "");
      EXPECT_EQ(calls, std::vector<std::string>{c.target + "|" + level + "|" + log + "|user"});
    }
  }

  // A launcher-injected Claude folder or Codex home is named at user level.
  SetEnv("CLAUDE_CONFIG_DIR", (TempDir() / "orca/claude").string());
  SetEnv("ORCA_CLAUDE_INJECTED_CONFIG_DIR", (TempDir() / "orca/claude/").string());
  SetEnv("CODEX_HOME", (TempDir() / "orca/codex").string());
  SetEnv("ORCA_CODEX_HOME", (TempDir() / "orca/codex").string());
  ASSERT_TRUE(Run({"--harness", "claude,codex"}));
  EXPECT_EQ(out_.str(),
            "Claude Code hooks installed: /p/claude\nCLAUDE_CONFIG_DIR here is the profile Orca "
            "rebuilds from your own Claude Code config for the account it manages, so Wispen "
            "configured your own instead.\nCodex CLI endpoint hooks installed: /p/codex\n"
            "CODEX_HOME here is the home Orca rebuilds from ~/.codex for the account it manages, "
            "so Wispen configured ~/.codex instead.\n");
  ASSERT_TRUE(Run({"--harness", "claude,codex", "--level", "project"}));
  EXPECT_EQ(out_.str(),
            "Claude Code hooks installed: /p/claude\nCodex CLI endpoint hooks installed: /p/codex\n");

  // A path mount of the bridge writes no row and needs no profile advice.
  testutil::Override mounted{installHookTarget, [](const std::string&, const std::string&,
                                                   const std::string&, bool)
                                                    -> Result<HookInstallRecord> {
                               HookInstallRecord r;
                               r.Path = "/p/dsh";
                               r.PathMounted = true;
                               r.HasBridge = true;
                               r.BridgeSummary = "hook bridge 1 mounted by path in /m (dsh 1)";
                               r.ProfilesWithoutBridge = {"work"};
                               return r;
                             }};
  ASSERT_TRUE(Run({"--harness", "deepseek-harness"}));
  EXPECT_EQ(out_.str(),
            "DeepSeek Harness hooks installed: /p/dsh\nDeepSeek Harness hook bridge: already "
            "mounted by path, no row written (hook bridge 1 mounted by path in /m (dsh 1))\n"
            "Restart dsh (or rely on its config watcher, if your profile enables HMR) for the hooks "
            "to take effect.\n");

  // Codex hooks that wait for the user's trust say how to give it.
  SetEnv("CODEX_HOME", std::nullopt);
  SetEnv("ORCA_CODEX_HOME", std::nullopt);
  testutil::Override untrusted{installHookTarget, [](const std::string&, const std::string&,
                                                     const std::string&, bool)
                                                      -> Result<HookInstallRecord> {
                                 HookInstallRecord r;
                                 r.Path = "/p/codex";
                                 r.Message = "Codex CLI endpoint hooks are installed, not trusted. "
                                             "Codex runs no hook until you trust it.";
                                 return r;
                               }};
  ASSERT_TRUE(Run({"--harness", "codex"}));
  EXPECT_EQ(out_.str(),
            "Codex CLI endpoint hooks installed: /p/codex\nCodex CLI endpoint hooks are installed, "
            "not trusted. Codex runs no hook until you trust it.\n");
}

TEST_F(EndpointHooksTest, SelectionAndSweep) {
  std::vector<std::string> calls;
  const std::string muse_refusal =
      "Muse Code already registers a managed hooks file at /o/hooks.json; Muse reads only one, so "
      "Wispen will not replace it. Merge Wispen's hooks into that file, or clear "
      "\"managed_hooks_path\" in /m/settings.json and run the install again";
  testutil::Override guard{installHookTarget,
                           [&](const std::string& target, const std::string& level,
                               const std::string&, bool) -> Result<HookInstallRecord> {
                             calls.push_back(target);
                             if (target == "muse") return errors::New(muse_refusal);
                             if (target == "junie") {
                               return errors::Wrap(
                                   endpoint::hooks::UnreadableConfigError{
                                       "Junie CLI", "/j/config.json", errors::New("bad")}
                                       .ToError(),
                                   "install");
                             }
                             return FakeRecord(target, level);
                           }};
  // No options: cursor alone, at user level, in user mode.
  ASSERT_TRUE(Run({}));
  EXPECT_EQ(out_.str(), "Cursor hooks installed: /p/cursor\n");
  EXPECT_EQ(calls, std::vector<std::string>{"cursor"});

  // Names resolve through the aliases, once each.
  calls.clear();
  ASSERT_TRUE(Run({"--harness", "Claude-Code, claude,droid"}));
  EXPECT_EQ(calls, (std::vector<std::string>{"claude", "factory"}));

  // --all steps past the refusals with a warning and installs the rest; the
  // runtime whose file was left unchanged fails the run at the end.
  calls.clear();
  Status st = Run({"--all"});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(),
            "junie not configured: its settings file was left unchanged (see the warnings "
            "above); fix it and run the command again");
  EXPECT_EQ(calls.size(), 31u);
  EXPECT_EQ(err_.str(),
            "Warning: skipped Junie CLI: install: Junie CLI config /j/config.json could not be "
            "parsed and was left unchanged: bad\nWarning: skipped Muse Code: " +
                muse_refusal + "\n");
  EXPECT_NE(out_.str().find("Antigravity hooks installed: /p/antigravity\n"), std::string::npos);

  // Named, muse stops the run and cursor after it is not touched.
  calls.clear();
  st = Run({"--harness", "muse,cursor"});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), muse_refusal);
  EXPECT_EQ(calls, std::vector<std::string>{"muse"});
  EXPECT_EQ(out_.str(), "");

  // At level project the user-scope-only targets (junie, muse among them)
  // are left out; outside a sweep an unreadable configuration fails the run.
  calls.clear();
  st = Run({"--all", "--level", "project"});
  ASSERT_TRUE(st);
  EXPECT_EQ(calls.size(), 24u);
  EXPECT_EQ(err_.str(), "");
  st = Run({"--harness", "junie,cursor"});
  ASSERT_FALSE(st);
  EXPECT_EQ(out_.str(), "");
}

TEST_F(EndpointHooksTest, PlannedActionsAndConfigLoading) {
  cli::Command c("plan");
  cli::StringWriter out;
  c.SetOut(&out);
  c.Flags().Bool("json", 0, false, "");
  addEndpointModeFlags(c);
  const std::vector<plannedAction> plan = {
      {"configure_harness", "cursor", "install endpoint hook integration"},
      {"write_config", "", ""},
  };
  ASSERT_TRUE(printPlannedActions(c, plan));
  EXPECT_EQ(out.str(),
            "configure_harness cursor (install endpoint hook integration)\nwrite_config\n");
  out.clear();
  ASSERT_TRUE(c.LookupFlag("json")->Set("true"));
  ASSERT_TRUE(printPlannedActions(c, plan));
  EXPECT_EQ(out.str(),
            "[{\"action\":\"configure_harness\",\"target\":\"cursor\",\"message\":\"install "
            "endpoint hook integration\"},{\"action\":\"write_config\"}]\n");

  // No stored configuration: the mode's defaults, with --log-path when given.
  EXPECT_TRUE(endpointUserMode(c));
  runtimelog::config::Config cfg = loadOrDefaultConfig(c);
  EXPECT_TRUE(cfg.user_mode);
  EXPECT_EQ(cfg.log_path, (UserBaseDir() / "logs/runtime.jsonl").string());
  ASSERT_TRUE(c.LookupFlag("user")->Set("false"));
  ASSERT_TRUE(c.LookupFlag("log-path")->Set("/x/l.jsonl"));
  EXPECT_FALSE(endpointUserMode(c));
  cfg = loadOrDefaultConfig(c);
  EXPECT_FALSE(cfg.user_mode);
  EXPECT_EQ(cfg.log_path, "/x/l.jsonl");
}

TEST(HookSweep, WhatIsSkipped) {
  struct Case {
    Error err;
    std::string warning;  // empty: not skipped
  };
  const Case cases[] = {
      {errors::Wrap(errors::New("DeepSeek Harness hook telemetry was not installed: no bridge"),
                    "install dsh"),
       "Warning: skipped DeepSeek Harness: install dsh: DeepSeek Harness hook telemetry was not "
       "installed: no bridge\n"},
      {endpoint::hooks::UnreadableConfigError{"Auggie CLI", "/a/settings.json",
                                              errors::New("bad")}
           .ToError(),
       "Warning: skipped Auggie CLI: Auggie CLI config /a/settings.json could not be parsed and "
       "was left unchanged: bad\n"},
      {errors::New("Muse Code already registers a managed hooks file at /x; more"),
       "Warning: skipped Muse Code: Muse Code already registers a managed hooks file at /x; "
       "more\n"},
      {errors::New("Kiro endpoint hooks are not supported yet"),
       "Warning: skipped Kiro: Kiro endpoint hooks are not supported yet\n"},
      {errors::New("open /x: Permission denied"), ""},
  };
  for (const Case& c : cases) {
    cli::StringWriter w;
    EXPECT_EQ(skipInHookSweep(w, c.err), !c.warning.empty()) << c.err.Message();
    EXPECT_EQ(w.str(), c.warning);
  }
}

// The built executable on a fresh HOME.
class HooksBlackBoxTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/wispen-hooks-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    ASSERT_EQ(::chmod(root_.c_str(), 0755), 0);
    fs::create_directories(root_ + "/home");
    fs::create_directories(root_ + "/programdata");
  }
  void TearDown() override {
    std::error_code ec;
    if (!root_.empty()) fs::remove_all(root_, ec);
  }
  // Runs wispen with the arguments; as root, as the unprivileged account
  // that owns the home folder when `unprivileged` is set.
  std::tuple<int, std::string, std::string> Wispen(const std::string& args,
                                                   bool unprivileged = false) {
    std::string prefix;
    if (unprivileged && ::geteuid() == 0) {
      for (const auto& e : fs::recursive_directory_iterator(root_ + "/home")) {
        EXPECT_EQ(::lchown(e.path().c_str(), 65534, 65534), 0);
      }
      EXPECT_EQ(::lchown((root_ + "/home").c_str(), 65534, 65534), 0);
      prefix = "setpriv --reuid=65534 --regid=65534 --clear-groups ";
    }
    std::string line = fmt::format(
        "cd {0} && {1}env -i PATH=/usr/bin:/bin HOME={0}/home ProgramData={0}/programdata {2} "
        "endpoint hooks install {3} >{0}/out 2>{0}/err",
        root_, prefix, kWispen, args);
    int status = std::system(line.c_str());
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, testutil::ReadFileOrDie(root_ + "/out"),
            testutil::ReadFileOrDie(root_ + "/err")};
  }
  std::vector<std::string> HomeEntries() {
    std::vector<std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(root_ + "/home")) {
      out.push_back(e.path().string());
    }
    return out;
  }
  std::string root_;
};

TEST_F(HooksBlackBoxTest, SelectionErrorsAndPlans) {
  auto [code, out, err] = Wispen("--harness gemini");
  EXPECT_EQ(code, 1);
  EXPECT_EQ(out, "");
  EXPECT_EQ(err, "Error: unsupported hook harness \"gemini\"\n");
  EXPECT_TRUE(HomeEntries().empty());

  std::tie(code, out, err) = Wispen("--harness=");
  EXPECT_EQ(code, 0);
  EXPECT_EQ(out + err, "");
  EXPECT_TRUE(HomeEntries().empty());

  std::tie(code, out, err) = Wispen("--dry-run --harness cursor,codex");
  EXPECT_EQ(code, 0);
  EXPECT_EQ(out,
            "configure_harness cursor (install endpoint hook integration)\n"
            "configure_harness codex (install endpoint hook integration)\n");
  std::tie(code, out, err) = Wispen("--dry-run --all");
  EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 31);
  EXPECT_TRUE(out.starts_with("configure_harness cursor (install endpoint hook integration)\n"
                              "configure_harness codex (install endpoint hook integration)\n"
                              "configure_harness vscode (install endpoint hook integration)\n"
                              "configure_harness factory (install endpoint hook integration)\n"))
      << out;
  EXPECT_EQ(out.find("claude"), std::string::npos);
  std::tie(code, out, err) = Wispen("--dry-run --all --level project");
  EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 24);
  EXPECT_TRUE(HomeEntries().empty());

  // vscode-copilot names VS Code's telemetry only: the whole list is refused.
  std::tie(code, out, err) = Wispen("--harness 'cursor, vscode-copilot'");
  EXPECT_EQ(code, 1);
  EXPECT_EQ(out, "");
  EXPECT_EQ(err, "Error: unsupported hook harness \"vscode-copilot\"\n");
  EXPECT_TRUE(HomeEntries().empty());

  std::tie(code, out, err) = Wispen("--harness claude");
  EXPECT_EQ(code, 0) << err;
  EXPECT_EQ(out, "Claude Code hooks installed: " + root_ + "/home/.claude/settings.json\n");
}

TEST_F(HooksBlackBoxTest, DefaultInstallIsCursorAndDiscoveryThenSeesIt) {
  auto [code, out, err] = Wispen("");
  EXPECT_EQ(code, 0) << err;
  EXPECT_EQ(out, "Cursor hooks installed: " + root_ + "/home/.cursor/hooks.json\n");
  EXPECT_EQ(err, "");
  struct stat st {};
  ASSERT_EQ(::stat((root_ + "/home/.cursor/hooks.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);

  const std::string home = root_ + "/home";
  auto saved_home = endpoint::harness::homeDir;
  auto saved_look = endpoint::harness::lookPath;
  endpoint::harness::homeDir = [&] { return home; };
  endpoint::harness::lookPath = [](std::string_view) { return std::string(); };
  endpoint::harness::Harness h =
      *endpoint::harness::Discover(runtimes::catalog::Runtime::kCursor);
  endpoint::harness::homeDir = saved_home;
  endpoint::harness::lookPath = saved_look;
  EXPECT_TRUE(h.Detected);
  EXPECT_EQ(h.TelemetryStatus, "enabled");
  EXPECT_EQ(h.Message, "Cursor endpoint hooks are configured");
}

// The JSON hook-file runtimes at both levels: the result line names the
// runtime file and only the Grok project reminder, the OpenHands user-level
// note and the Devin Desktop advice follow it.
TEST_F(HooksBlackBoxTest, JSONHookFileTargetsPrintTheirResultAndAdvice) {
  const std::string home = root_ + "/home";
  const std::string openhands_note =
      "OpenHands reads a repository's own .openhands/hooks.json in preference to this one, and "
      "its agent server (used by the CLI and the GUI) reads only the repository file. Run the "
      "install again with --level project inside a repository to cover those.\n";
  const std::string desktop_note =
      "Devin Desktop hook files are installed; generate a Desktop event and check the runtime "
      "log to validate execution.\n";
  struct Case {
    std::string target, level, want;
  };
  const std::vector<Case> cases = {
      {"cursor", "user", "Cursor hooks installed: " + home + "/.cursor/hooks.json\n"},
      {"cursor", "project", "Cursor hooks installed: " + root_ + "/.cursor/hooks.json\n"},
      {"vscode", "project", "VS Code hooks installed: " + root_ + "/.github/hooks/wispen.json\n"},
      {"devin-cli", "project",
       "Devin CLI hooks installed: " + root_ + "/.devin/hooks.v1.json\n"},
      {"grok", "project",
       "Grok hooks installed: " + root_ +
           "/.grok/hooks/wispen-endpoint.json\nGrok endpoint hooks installed; run /hooks-trust "
           "in Grok before project hooks execute\n"},
      {"openhands", "user",
       "OpenHands hooks installed: " + home + "/.openhands/hooks.json\n" + openhands_note},
      {"openhands", "project",
       "OpenHands hooks installed: " + root_ + "/.openhands/hooks.json\n"},
  };
  for (const Case& c : cases) {
    auto [code, out, err] = Wispen("--harness " + c.target + " --level " + c.level);
    EXPECT_EQ(code, 0) << c.target << " " << c.level << ": " << err;
    EXPECT_EQ(out, c.want) << c.target << " " << c.level;
    EXPECT_EQ(err, "") << c.target << " " << c.level;
  }
  // The user-level targets whose files live in folders of their own: the
  // result line and, for Devin Desktop, its advice.
  const std::map<std::string, std::string> user_lines = {
      {"vscode", "VS Code"},       {"devin-cli", "Devin CLI"}, {"devin-desktop", "Devin Desktop"},
      {"grok", "Grok"},            {"kiro", "Kiro"},           {"antigravity", "Antigravity"},
  };
  for (const auto& [target, name] : user_lines) {
    auto [code, out, err] = Wispen("--harness " + target);
    EXPECT_EQ(code, 0) << target << ": " << err;
    const std::string first = out.substr(0, out.find('\n') + 1);
    EXPECT_EQ(first.rfind(name + " hooks installed: " + home + "/", 0), 0u) << target << ": " << out;
    EXPECT_EQ(out.substr(first.size()), target == "devin-desktop" ? desktop_note : "") << target;
  }
}

TEST_F(HooksBlackBoxTest, SystemModeWithoutRightsNamesTheCauseAndTheHint) {
  // The system base folder belongs to root; an ordinary account cannot
  // write the hook handler there.
  ASSERT_EQ(::chmod((root_ + "/programdata").c_str(), 0755), 0);
  if (::geteuid() != 0) {
    ASSERT_EQ(::chmod((root_ + "/programdata").c_str(), 0555), 0);
  }
  auto [code, out, err] = Wispen("--system --harness claude", true);
  EXPECT_EQ(code, 1) << out << err;
  const std::string hint =
      "\nthis changes the system-mode install and needs elevated privileges; run this as root "
      "(for example with sudo)\n";
  ASSERT_GE(err.size(), hint.size());
  EXPECT_EQ(err.substr(err.size() - hint.size()), hint) << err;
  EXPECT_EQ(err.rfind("Error: ", 0), 0u) << err;
  EXPECT_NE(err.find("Permission denied"), std::string::npos) << err;
}

}  // namespace
}  // namespace wispen::cmd
