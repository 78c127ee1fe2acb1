// The console-user repairs: `endpoint hooks repair-installed`,
// `endpoint user-config repair-installed` and `apply-native`. The console
// user is the existing `nobody` account with a temporary home it owns; the
// children run the built wispen as that account.
#include "cmd/endpoint/hooks/repair.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "cmd/commands.h"
#include "cmd/endpoint/endpoint_root_test.h"
#include "cmd/endpoint/hooks/hooks.h"
#include "cmd/endpoint/user_config.h"
#include "internal/consoleuser/consoleuser.h"
#include "internal/endpoint/hooks/target_row.h"
#include "internal/runtimelog/config/config.h"
#include "lib/sys/standin/platform.h"
#include "lib/sys/sys.h"
#include "lib/testutil/testutil.h"
#include "runtimes/catalog/catalog.h"

namespace wispen::cmd {
namespace {

namespace fs = std::filesystem;

constexpr uid_t kNobody = 65534;

class ConsoleUserRepairTest : public testutil::TempHomeTest {
 protected:
  void SetUp() override {
    TempHomeTest::SetUp();
    SetEnv("WISPEN_TELEMETRY", "0");
    // The scratch folders must be reachable for the account the children
    // run as.
    ASSERT_EQ(::chmod(TempDir().parent_path().c_str(), 0755), 0);
    ASSERT_EQ(::chmod(TempDir().c_str(), 0755), 0);
    user_home_ = (TempDir() / "nobody-home").string();
    fs::create_directories(user_home_);
    log_ = (TempDir() / "system-logs" / "runtime.jsonl").string();
    exe_.emplace(executablePath, [] {
      return Result<std::string>(std::string(WISPEN_BINARY_DIR) + "/cmd/wispen");
    });
    console_.emplace(consoleuser::activeConsoleUser, [this] {
      return Result<consoleuser::ConsoleUser>(consoleuser::ConsoleUser{"nobody", user_home_, true});
    });
    lookup_.emplace(consoleuser::lookupAccount, [this](std::string_view name) {
      if (name == "nobody") {
        return Result<osuser::Account>(osuser::Account{"nobody", kNobody, kNobody, user_home_});
      }
      return osuser::DefaultLookup(name);
    });
  }
  void TearDown() override {
    lookup_.reset();
    console_.reset();
    exe_.reset();
    TempHomeTest::TearDown();
  }
  // Gives the user's home and everything in it to nobody.
  void GiveHomeToNobody() {
    ASSERT_EQ(::lchown(user_home_.c_str(), kNobody, kNobody), 0);
    for (const auto& e : fs::recursive_directory_iterator(user_home_)) {
      ASSERT_EQ(::lchown(e.path().c_str(), kNobody, kNobody), 0) << e.path();
    }
  }
  // Every entry of the home that nobody does not own.
  std::vector<std::string> NotOwnedByNobody() {
    std::vector<std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(user_home_)) {
      struct stat st {};
      if (::lstat(e.path().c_str(), &st) == 0 && st.st_uid != kNobody) {
        out.push_back(e.path().string());
      }
    }
    return out;
  }
  Status Run(std::vector<std::string> args) {
    auto root = EndpointTestRoot(out_, err_);
    root->silence_errors = true;
    args.insert(args.begin(), "endpoint");
    return root->Execute(args);
  }

  std::string user_home_, log_;
  cli::StringWriter out_, err_;
  std::optional<testutil::Override<std::function<Result<std::string>()>>> exe_;
  std::optional<testutil::Override<std::function<Result<consoleuser::ConsoleUser>()>>> console_;
  std::optional<testutil::Override<std::function<Result<osuser::Account>(std::string_view)>>>
      lookup_;
};

TEST_F(ConsoleUserRepairTest, ChildCommandForAnotherAccount) {
  const std::vector<std::string> args = {"endpoint", "hooks", "install"};
  sys::RunOptions o =
      consoleUserCommand(kConsoleUserChildDeadline, "nobody", "/h", "/x/wispen", args);
  EXPECT_EQ(o.argv, (std::vector<std::string>{"sudo", "-u", "nobody", "env", "HOME=/h",
                                              "USER=nobody", "LOGNAME=nobody", "WISPEN_TELEMETRY=0",
                                              "WISPEN_INTERNAL_CHILD=1", "/x/wispen", "endpoint",
                                              "hooks", "install"}));
  EXPECT_FALSE(o.env.has_value());
  EXPECT_EQ(o.deadline, kConsoleUserChildDeadline);

  // The account this process runs as is run directly, marked as a child.
  testutil::Override self{
      sys::standin::CurrentAccount, [] {
        return Result<sys::standin::Account>(sys::standin::Account{"1000", "dev"});
      }};
  o = consoleUserCommand(kConsoleUserChildDeadline, "dev", "/h", "/x/wispen", args);
  EXPECT_EQ(o.argv, (std::vector<std::string>{"/x/wispen", "endpoint", "hooks", "install"}));
  ASSERT_TRUE(o.env.has_value());
  EXPECT_EQ(o.env->back(), "WISPEN_INTERNAL_CHILD=1");
  EXPECT_EQ(std::count(o.env->begin(), o.env->end(), "WISPEN_TELEMETRY=0"), 1);
}

// The Windows form runs the child under this account with the user's
// profile environment; a child that prints nothing echoes nothing.
TEST_F(ConsoleUserRepairTest, HookRepairInTheProfileEnvironment) {
  testutil::Override windows{sys::standin::Platform,
                             [] { return std::string(sys::standin::kWindows); }};
  const std::string script = (TempDir() / "env.sh").string();
  testutil::WriteFileOrDie(script,
                           "#!/bin/sh\nprintf '%s\\n' \"$HOME|$USERPROFILE|$APPDATA|$LOCALAPPDATA|"
                           "$WISPEN_INTERNAL_CHILD|$WISPEN_TELEMETRY|$*\"\n");
  ASSERT_EQ(::chmod(script.c_str(), 0755), 0);
  testutil::Override exe{executablePath, [&] { return Result<std::string>(script); }};
  ASSERT_TRUE(runHookRepairAsUser(out_, "CORP\\dev", "C:\\Users\\dev", {"a", "b"}));
  EXPECT_EQ(out_.str(),
            "C:\\Users\\dev|C:\\Users\\dev|C:\\Users\\dev\\AppData\\Roaming|"
            "C:\\Users\\dev\\AppData\\Local|1|0|a b\n");
  testutil::WriteFileOrDie(script, "#!/bin/sh\nexit 0\n");
  out_.clear();
  ASSERT_TRUE(runHookRepairAsUser(out_, "CORP\\dev", "C:\\Users\\dev", {}));
  EXPECT_EQ(out_.str(), "");
}

TEST_F(ConsoleUserRepairTest, HookRepairWithNobodyAtTheConsole) {
  console_.reset();
  testutil::Override seat{consoleuser::consoleSeatPath,
                          [this] { return (TempDir() / "no-seat").string(); }};
  int children = 0;
  testutil::Override runner{runHookRepairAsUser,
                            [&](cli::Writer&, const std::string&, const std::string&,
                                const std::vector<std::string>&) -> Status {
                              ++children;
                              return {};
                            }};
  ASSERT_TRUE(Run({"hooks", "repair-installed", "--json"}));
  EXPECT_EQ(out_.str(), "{\"skipped_reason\":\"no_active_console_user\"}\n");
  EXPECT_EQ(children, 0);
}

TEST_F(ConsoleUserRepairTest, HookRepairRefreshesNamedAndInstalledTargetsAsTheUser) {
  // Codex hooks already installed in the user's profile.
  {
    consoleuser::ScopedProfile profile(user_home_);
    auto codex =
        endpoint::hooks::TargetRowOf(*runtimes::catalog::Find("codex"))->install("user", log_, true);
    ASSERT_TRUE(codex) << codex.error().Message();
  }
  GiveHomeToNobody();

  std::vector<std::string> seen;
  std::string seen_user, seen_home;
  {
    testutil::Override runner{runHookRepairAsUser,
                              [&](cli::Writer&, const std::string& user, const std::string& home,
                                  const std::vector<std::string>& args) -> Status {
                                seen_user = user;
                                seen_home = home;
                                seen = args;
                                return {};
                              }};
    ASSERT_TRUE(Run(
        {"hooks", "repair-installed", "--harness", "cursor,claude", "--json", "--log-path", log_}));
    EXPECT_EQ(seen, (std::vector<std::string>{"endpoint", "hooks", "install", "--harness",
                                              "claude,codex,cursor", "--level", "user",
                                              "--log-path", log_}));
    EXPECT_EQ(seen_user, "nobody");
    EXPECT_EQ(seen_home, user_home_);
    EXPECT_EQ(out_.str(), "{\"user\":\"nobody\",\"home_dir\":\"" + user_home_ +
                              "\",\"runtime_log_path\":\"" + log_ +
                              "\",\"targets\":[\"claude\",\"codex\",\"cursor\"]}\n");

    // Nothing installed and no --harness: no child, no targets.
    seen.clear();
    const std::string empty_home = (TempDir() / "empty-home").string();
    fs::create_directories(empty_home);
    testutil::Override empty{consoleuser::activeConsoleUser, [&] {
                               return Result<consoleuser::ConsoleUser>(
                                   consoleuser::ConsoleUser{"nobody", empty_home, true});
                             }};
    ASSERT_TRUE(Run({"hooks", "repair-installed", "--json", "--log-path", log_}));
    EXPECT_TRUE(seen.empty());
    EXPECT_EQ(out_.str(), "{\"user\":\"nobody\",\"home_dir\":\"" + empty_home +
                              "\",\"runtime_log_path\":\"" + log_ + "\"}\n");

    Status st = Run({"hooks", "repair-installed", "--harness", "gemini"});
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Message(), "unsupported hook harness \"gemini\"");
  }

  // The real child: run as nobody, writing only files nobody owns, its
  // output echoed once before the result.
  ASSERT_TRUE(Run(
      {"hooks", "repair-installed", "--harness", "cursor,claude", "--json", "--log-path", log_}));
  const std::string echoed = "Claude Code hooks installed: " + user_home_ +
                             "/.claude/settings.json\nCodex CLI endpoint hooks installed: ";
  EXPECT_EQ(out_.str().rfind(echoed, 0), 0u) << out_.str();
  EXPECT_NE(out_.str().find("\n{\"user\":\"nobody\""), std::string::npos) << out_.str();
  EXPECT_TRUE(fs::exists(user_home_ + "/.cursor/hooks.json"));
  EXPECT_TRUE(fs::exists(user_home_ + "/.wispen/endpoint/hooks/wispen-hooks"));
  EXPECT_EQ(NotOwnedByNobody(), std::vector<std::string>{});

  // A failing child: its output and the cause.
  const std::string script = (TempDir() / "fails.sh").string();
  testutil::WriteFileOrDie(script, "#!/bin/sh\necho ' boom '\nexit 3\n");
  ASSERT_EQ(::chmod(script.c_str(), 0755), 0);
  testutil::Override failing{executablePath, [&] { return Result<std::string>(script); }};
  Status st = Run({"hooks", "repair-installed", "--log-path", log_, "--json"});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "refresh hooks for nobody: boom: exit status 3");
  EXPECT_EQ(out_.str(), "{}\n");
}

TEST_F(ConsoleUserRepairTest, UserConfigRefusalsAndAccounts) {
  Status st = Run({"user-config", "repair-installed", "--json"});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(),
            "endpoint user-config repair-installed is intended for system endpoint installs; "
            "pass --system");
  EXPECT_EQ(out_.str(), "{\"skipped_reason\":\"requires_system_endpoint\"}\n");
  {
    testutil::Override windows{sys::standin::Platform,
                               [] { return std::string(sys::standin::kWindows); }};
    st = Run({"user-config", "repair-installed", "--system", "--account", "dev", "--json"});
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Message(), "--account is supported on Linux and macOS only");
    EXPECT_EQ(out_.str(), "{\"error\":\"--account is supported on Linux and macOS only\"}\n");
  }

  int native_runs = 0;
  testutil::Override native{
      runNativeConfigAsUser,
      [&](const std::string&, const std::string&, const std::vector<std::string>& names, int64_t,
          bool) -> Result<nativeConfigResult> {
        ++native_runs;
        return nativeConfigResult{names, {"/p"}};
      }};
  testutil::Override hooks{runHookRepairAsUser,
                           [&](cli::Writer&, const std::string&, const std::string&,
                               const std::vector<std::string>&) -> Status { return {}; }};
  testutil::Override as_user{writeAsConsoleUser, [] { return true; }};
  // The real nobody account (home /nonexistent) is nobody to configure.
  lookup_.reset();
  st = Run({"user-config", "repair-installed", "--system", "--account", "nobody", "--json"});
  ASSERT_FALSE(st);
  const std::string refusal =
      "cannot configure account \"nobody\": no such account, or it is root or has no home "
      "directory";
  EXPECT_EQ(st.error().Message(), refusal);
  EXPECT_EQ(out_.str(),
            "{\"error\":\"cannot configure account \\\"nobody\\\": no such account, or it is "
            "root or has no home directory\"}\n");
  EXPECT_EQ(native_runs, 0);

  // One account named twice is configured once.
  lookup_.emplace(consoleuser::lookupAccount, [this](std::string_view) {
    return Result<osuser::Account>(osuser::Account{"nobody", kNobody, kNobody, user_home_});
  });
  st = Run({"user-config", "repair-installed", "--system", "--account", "nobody", "--account",
            " nobody ", "--harness", "claude", "--log-path", log_});
  ASSERT_TRUE(st) << st.error().Message();
  EXPECT_EQ(native_runs, 1);
  EXPECT_EQ(out_.str(), "Configured nobody (" + user_home_ +
                            "): telemetry for claude; hooks for claude, writing to " + log_ + "\n");

  // Names that are neither runtimes nor hook targets.
  st = Run({"user-config", "repair-installed", "--system", "--harness", "claude,nope"});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "unsupported user config harness \"nope\"");

  // Nobody at the console.
  testutil::Override none{consoleuser::activeConsoleUsers, [] {
                            return Result<std::vector<consoleuser::consoleUserInfo>>(
                                std::vector<consoleuser::consoleUserInfo>{});
                          }};
  ASSERT_TRUE(Run({"user-config", "repair-installed", "--system"}));
  EXPECT_EQ(out_.str(),
            "No logged-in user to configure: nobody is logged in, or only root is, so no one's "
            "agent runtime points at the collector yet.\nEach person who runs agents on this "
            "machine configures themselves once, logged in: wispen endpoint user-config "
            "repair-installed --system (as root)\n");
}

TEST_F(ConsoleUserRepairTest, UserConfigKeepsGoingPastAFailingUser) {
  // The collector's port comes from the installed configuration.
  runtimelog::config::Config cfg = runtimelog::config::Default(false, log_);
  cfg.collector.grpc_port = 24317;
  cfg.collector.http_port = 24318;
  ASSERT_TRUE(runtimelog::config::Save(cfg));
  testutil::Override users{
      consoleuser::activeConsoleUsers, [] {
        return Result<std::vector<consoleuser::consoleUserInfo>>(
            std::vector<consoleuser::consoleUserInfo>{{"a", "/ha"}, {"b", "/hb"}});
      }};
  std::vector<std::string> hook_users;
  testutil::Override native{
      runNativeConfigAsUser,
      [&](const std::string& user, const std::string&, const std::vector<std::string>& names,
          int64_t port, bool) -> Result<nativeConfigResult> {
        if (user == "a") return Error(std::string("configure runtimes for a: denied"));
        EXPECT_EQ(port, 24317);
        return nativeConfigResult{names, {"/hb/1", "/hb/2"}};
      }};
  testutil::Override hooks{runHookRepairAsUser,
                           [&](cli::Writer&, const std::string& user, const std::string&,
                               const std::vector<std::string>&) -> Status {
                             hook_users.push_back(user);
                             return {};
                           }};
  testutil::Override root{writeAsConsoleUser, [] { return true; }};
  Status st = Run({"user-config", "repair-installed", "--system", "--log-path", log_});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "configure runtimes for a: denied");
  EXPECT_EQ(out_.str(),
            "Could not configure a (/ha): configure runtimes for a: denied\n"
            "Configured b (/hb): telemetry for claude, codex; hooks for claude, codex, "
            "cursor, writing to " +
                log_ + "\n");
  EXPECT_EQ(hook_users, std::vector<std::string>{"b"});

  st = Run({"user-config", "repair-installed", "--system", "--log-path", log_, "--json"});
  ASSERT_FALSE(st);
  EXPECT_EQ(out_.str().rfind("{\"user\":\"a\",\"home_dir\":\"/ha\",\"runtime_log_path\":\"" + log_ +
                                 "\",\"users\":[",
                             0),
            0u)
      << out_.str();
  EXPECT_NE(out_.str().find("],\"error\":\"configure runtimes for a: denied\"}\n"),
            std::string::npos)
      << out_.str();
}

TEST_F(ConsoleUserRepairTest, ApplyNative) {
  testutil::Override clock{
      sys::Now,
      [] { return std::chrono::system_clock::time_point(std::chrono::seconds(1735787045)); }};
  struct Case {
    std::string port, error;
  };
  for (const Case& c :
       {Case{"0", "--grpc-port must be a TCP port, got 0"},
        Case{"65536", "--grpc-port must be a TCP port, got 65536"}, Case{"65535", ""}}) {
    Status st = Run({"user-config", "apply-native", "--harness", "vscode", "--grpc-port", c.port});
    if (c.error.empty()) {
      ASSERT_TRUE(st) << st.error().Message();
      EXPECT_EQ(out_.str(), "{\"native_config_targets\":[],\"native_config_paths\":[]}\n");
    } else {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().Message(), c.error);
    }
  }
  const fs::path settings = Home() / ".claude/settings.json";
  const std::string fixture =
      "{\"z\":1,\"env\":{\"OTEL_EXPORTER_OTLP_LOGS_ENDPOINT\":\"https://c.corp\",\"KEEP\":\"x\"},"
      "\"a\":true}";
  testutil::WriteFileOrDie(settings, fixture);
  ASSERT_TRUE(Run({"user-config", "apply-native", "--harness", "claude"}));
  EXPECT_EQ(out_.str(), "{\"native_config_targets\":[\"claude\"],\"native_config_paths\":[\"" +
                            settings.string() + "\"]}\n");
  std::vector<std::string> beside;
  for (const auto& e : fs::directory_iterator(settings.parent_path())) {
    beside.push_back(e.path().filename().string());
  }
  std::sort(beside.begin(), beside.end());
  EXPECT_EQ(beside, (std::vector<std::string>{"settings.json", "settings.json.wispen.bak"}));
  EXPECT_EQ(testutil::ReadFileOrDie(settings.string() + ".wispen.bak"), fixture);
}

// Run as root for the console user, both repairs write as that account: the
// files in the home belong to it, and a settings file that links to a root
// file outside the home is not written through.
TEST_F(ConsoleUserRepairTest, RepairsAsRootWriteOnlyAsTheUser) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act for another account";
  GiveHomeToNobody();
  ASSERT_TRUE(Run({"user-config", "repair-installed", "--system", "--account", "nobody",
                   "--log-path", log_, "--json"}))
      << err_.str() << out_.str();
  EXPECT_NE(out_.str().find("\"native_config_targets\":[\"claude\",\"codex\"]"), std::string::npos)
      << out_.str();
  EXPECT_TRUE(fs::exists(user_home_ + "/.claude/settings.json"));
  EXPECT_TRUE(fs::exists(user_home_ + "/.codex/config.toml"));
  EXPECT_TRUE(fs::exists(user_home_ + "/.cursor/hooks.json"));
  EXPECT_EQ(NotOwnedByNobody(), std::vector<std::string>{});

  // A planted link to a root-owned file outside the home.
  const std::string victim = (TempDir() / "root-owned.json").string();
  testutil::WriteFileOrDie(victim, "{\"root\":true}");
  ASSERT_EQ(::chmod(victim.c_str(), 0644), 0);
  fs::remove(user_home_ + "/.claude/settings.json");
  fs::create_symlink(victim, user_home_ + "/.claude/settings.json");
  ASSERT_EQ(::lchown((user_home_ + "/.claude/settings.json").c_str(), kNobody, kNobody), 0);
  Status st = Run({"user-config", "repair-installed", "--system", "--account", "nobody",
                   "--harness", "claude", "--log-path", log_, "--json"});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message().rfind("configure runtimes for nobody: ", 0), 0u)
      << st.error().Message();
  // The account may not write the file the link leads to: refused before
  // any write, naming it.
  EXPECT_NE(st.error().Message().find(victim + " is not writable by this account"),
            std::string::npos)
      << st.error().Message();
  EXPECT_NE(out_.str().find("\"error\":\"configure runtimes for nobody: "), std::string::npos);
  EXPECT_EQ(testutil::ReadFileOrDie(victim), "{\"root\":true}");
  EXPECT_EQ(NotOwnedByNobody(), std::vector<std::string>{});
}

}  // namespace
}  // namespace wispen::cmd
