#include "cmd/endpoint/install/uninstall.h"

#include <fcntl.h>
#include <fmt/core.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <tuple>
#include <vector>

#include "cmd/endpoint/install/install.h"
#include "cmd/endpoint/install/onboarding.h"
#include "cmd/root.h"
#include "lib/json/value.h"
#include "lib/testutil/testutil.h"
#include "runtimes/catalog/catalog.h"

namespace wispen::cmd {
namespace {

namespace fs = std::filesystem;
namespace lifecycle = endpoint::lifecycle;

// The built executable on a fresh HOME with the stand-in collector.
class LifecycleBlackBoxTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/wispen-lifecycle-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    for (const char* dir : {"/home", "/bin", "/programdata"}) fs::create_directories(root_ + dir);
  }
  void TearDown() override {
    // A dashboard this test started and no uninstall stopped.
    if (dashboard_ > 0) {
      ::kill(dashboard_, SIGKILL);
      ::waitpid(dashboard_, nullptr, 0);
    }
    // Stop a collector a test left running, then clean up.
    (void)Wispen("", "endpoint uninstall --keep-logs");
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  std::tuple<int, std::string, std::string> Wispen(const std::string& env, const std::string& args,
                                                   const std::string& prefix = "") {
    std::string line = fmt::format(
        "cd {0} && {4}env -i PATH={0}/bin HOME={0}/home ProgramData={0}/programdata "
        "WISPEN_TELEMETRY=0 WISPEN_BACKFILL=0 WISPEN_ONBOARDING=0 WISPEN_UPDATE_CHECK=off {1} "
        "{2} {3} >{0}/out 2>{0}/err </dev/null",
        root_, env, std::string(WISPEN_BINARY_DIR) + "/cmd/wispen", args, prefix);
    int status = std::system(line.c_str());
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, testutil::ReadFileOrDie(root_ + "/out"),
            testutil::ReadFileOrDie(root_ + "/err")};
  }
  // Starts `wispen endpoint dashboard` on a free loopback port in the
  // background, its output in `out`; its process is dashboard_.
  bool StartDashboard(const std::string& out) {
    const std::vector<std::string> args = {
        "/usr/bin/env", "-i", "PATH=" + root_ + "/bin", "HOME=" + root_ + "/home",
        "ProgramData=" + root_ + "/programdata", "WISPEN_TELEMETRY=0", "WISPEN_UPDATE_CHECK=off",
        std::string(WISPEN_BINARY_DIR) + "/cmd/wispen", "endpoint", "dashboard", "--addr",
        "127.0.0.1:0"};
    std::vector<char*> argv;
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&fa, 2, (out + ".err").c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int rc = ::posix_spawn(&dashboard_, argv[0], &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) dashboard_ = -1;
    return rc == 0;
  }
  std::string Collector() const {
    return std::string(WISPEN_BINARY_DIR) + "/testbin/fake-otelcol/wispen-otelcol";
  }
  std::string Flags() const { return "--service none --no-start --collector " + Collector(); }
  std::string Base() const { return root_ + "/home/.wispen/endpoint"; }
  bool Present(const std::string& path) const {
    std::error_code ec;
    return fs::exists(fs::symlink_status(path, ec));
  }
  std::string root_;
  pid_t dashboard_ = -1;
};

TEST_F(LifecycleBlackBoxTest, UninstallOnAFreshHomeAndItsDryRun) {
  auto [code, out, err] = Wispen("", "endpoint uninstall");
  ASSERT_EQ(code, 0) << err;
  EXPECT_EQ(out, "Endpoint service, config, and managed files removed.\n");

  std::tie(code, out, err) = Wispen("", "endpoint uninstall --dry-run");
  ASSERT_EQ(code, 0) << err;
  EXPECT_EQ(out,
            "unload_service (stop endpoint collector service if present)\n"
            "unload_service (remove scheduled inventory heartbeat job if present)\n"
            "unload_service (remove scheduled session sync job if present)\n"
            "restore_backup (restore backed up harness configs when available)\n"
            "remove_file " +
                Base() +
                "/config.json (endpoint config)\n"
                "remove_file " +
                Base() + "/logs/runtime.jsonl (runtime log)\n");
  std::tie(code, out, err) = Wispen("", "endpoint uninstall --dry-run --keep-config --keep-logs");
  ASSERT_EQ(code, 0) << err;
  EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 4) << out;
  EXPECT_FALSE(Present(root_ + "/home/.wispen"));
}

TEST_F(LifecycleBlackBoxTest, UninstallRestoresSettingsAndRemovesTheLog) {
  const std::string settings = root_ + "/home/.claude/settings.json";
  const std::string fixture = "{\n  \"theme\": \"dark\"\n}\n";
  for (bool keep_logs : {false, true}) {
    SCOPED_TRACE(keep_logs);
    testutil::WriteFileOrDie(settings, fixture);
    auto [code, out, err] = Wispen("", "endpoint install --harness claude " + Flags());
    ASSERT_EQ(code, 0) << out << err;
    ASSERT_NE(testutil::ReadFileOrDie(settings), fixture);
    const std::string log = Base() + "/logs/runtime.jsonl";
    ASSERT_TRUE(Present(log));
    testutil::WriteFileOrDie(log + ".1", "{}\n");
    testutil::WriteFileOrDie(log + ".lock", "");

    std::tie(code, out, err) =
        Wispen("", std::string("endpoint uninstall") + (keep_logs ? " --keep-logs" : ""));
    ASSERT_EQ(code, 0) << err;
    // The cursors go with the log.
    const std::string done =
        "Endpoint service, config, and managed files removed.\nRestored " + settings +
        " as it was before the install.\n" +
        (keep_logs ? "" : "Removed the session sync cursors in " + Base() +
                              "/state: they describe the log this removed, so a later install "
                              "reads every session again.\n") +
        "Removed the hook handler " + Base() + "/hooks/wispen-hooks.\n";
    // The copy of the settings the install took stays, named with how to
    // remove it.
    const std::string backup_line =
        ": the copy of your settings taken before the install; `wispen endpoint uninstall "
        "--purge` removes it\n";
    EXPECT_TRUE(out.starts_with(done + "Left in place: " + settings + ".wispen.")) << out;
    EXPECT_NE(out.find(backup_line), std::string::npos) << out;
    if (keep_logs) {
      // The kept log and its cursors are named too, with why they stay.
      EXPECT_NE(out.find(backup_line + "Left in place: " + Base() +
                         "/logs: the runtime log and its archives (2 file(s)); `wispen endpoint "
                         "uninstall --purge` removes them\n"),
                std::string::npos)
          << out;
      EXPECT_NE(out.find("Left in place: " + Base() + "/state: the session sync cursors of the "
                         "kept log ("),
                std::string::npos)
          << out;
    } else {
      // What stays of the endpoint's folder is named, with why.
      EXPECT_TRUE(out.ends_with("Left in place: " + Base() +
                                "/rules: the rule store and the caches made from it (2 file(s)); "
                                "`wispen endpoint uninstall --purge` removes them\n"))
          << out;
    }
    EXPECT_EQ(testutil::ReadFileOrDie(settings), fixture);
    for (const std::string& path : {log, log + ".lock", log + ".1"}) {
      EXPECT_EQ(Present(path), keep_logs) << path;
    }
    EXPECT_FALSE(Present(Base() + "/install-manifest.json"));
    EXPECT_FALSE(Present(Base() + "/config.json"));
    EXPECT_FALSE(Present(Base() + "/otelcol.yaml"));
  }
}

// Every regular file under `dir` with its content, paths relative to it.
std::map<std::string, std::string> FilesUnder(const std::string& dir) {
  std::map<std::string, std::string> out;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->is_regular_file()) {
      out[fs::relative(it->path(), dir).string()] = testutil::ReadFileOrDie(it->path());
    }
  }
  return out;
}

TEST_F(LifecycleBlackBoxTest, InstallUseUninstallKeepsEveryRuntimesFilesAndTheUsersEdits) {
  const std::string home = root_ + "/home";
  // What four runtimes had on this machine before.
  testutil::WriteFileOrDie(home + "/.claude/settings.json",
                           "{\n  \"permissions\": {\"allow\": [\"Bash(ls:*)\"]}\n}\n");
  testutil::WriteFileOrDie(home + "/.claude/projects/p/s.jsonl", "{}\n");
  testutil::WriteFileOrDie(home + "/.codex/config.toml", "model = \"o3\"  # mine\n");
  testutil::WriteFileOrDie(home + "/.cursor/hooks.json",
                           "{\"version\":1,\"hooks\":{\"stop\":[{\"command\":\"./mine.sh\"}]}}");
  testutil::WriteFileOrDie(home + "/.config/opencode/opencode.json", "{\"theme\": \"x\"}\n");
  const auto before = FilesUnder(home);

  for (bool edit : {false, true}) {
    SCOPED_TRACE(edit);
    auto [code, out, err] =
        Wispen("", "endpoint install --harness claude,codex,cursor,opencode " + Flags());
    ASSERT_EQ(code, 0) << out << err;
    // The summary names the settings it turned on in the runtimes' files.
    EXPECT_NE(out.find("Changed in " + home + "/.claude/settings.json: "), std::string::npos)
        << out;
    EXPECT_NE(out.find("OTEL_LOG_USER_PROMPTS=1"), std::string::npos) << out;
    EXPECT_NE(out.find("Changed in " + home + "/.codex/config.toml: "), std::string::npos);
    EXPECT_NE(out.find("[otel] log_user_prompt = true"), std::string::npos) << out;
    EXPECT_TRUE(out.ends_with("then run `wispen status` to see it recorded.\n")) << out;
    EXPECT_EQ(out.find("Next step:"), out.rfind("Next step:"));
    // Hooks put in place by hand after the install go as well.
    std::tie(code, out, err) = Wispen("", "endpoint hooks install --harness codex");
    ASSERT_EQ(code, 0) << err;

    std::string edited;
    if (edit) {
      // The user's own change after the install.
      edited = home + "/.claude/settings.json";
      std::string text = testutil::ReadFileOrDie(edited);
      size_t at = text.find("\"Bash(ls:*)\"");
      ASSERT_NE(at, std::string::npos) << text;
      text.insert(at, "\"Bash(make:*)\", ");
      testutil::WriteFileOrDie(edited, text);
    }

    std::tie(code, out, err) = Wispen("", "endpoint uninstall");
    ASSERT_EQ(code, 0) << out << err;
    EXPECT_NE(out.find(edit ? "Kept " + edited + " with your later changes; only Wispen's "
                                                 "entries are taken out.\n"
                            : "Restored " + home + "/.claude/settings.json as it was before "
                                                   "the install.\n"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("Removed " + home + "/.config/opencode/plugins/wispen.ts (the install "
                       "created it).\n"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("Removed the hook handler " + Base() + "/hooks/wispen-hooks.\n"),
              std::string::npos)
        << out;

    auto after = FilesUnder(home);
    for (const auto& [path, content] : after) {
      if (path.starts_with(".wispen/") || path.find(".wispen.") != std::string::npos) continue;
      EXPECT_EQ(content.find("wispen"), std::string::npos) << path << ": " << content;
      EXPECT_EQ(content.find("127.0.0.1"), std::string::npos) << path << ": " << content;
      if (home + "/" + path == edited) {
        EXPECT_NE(content.find("\"Bash(make:*)\""), std::string::npos) << content;
        EXPECT_NE(content.find("\"Bash(ls:*)\""), std::string::npos) << content;
        continue;
      }
      auto was = before.find(path);
      ASSERT_NE(was, before.end()) << path << " was left behind: " << content;
      EXPECT_EQ(content, was->second) << path;
    }
    for (const auto& [path, content] : before) EXPECT_TRUE(after.contains(path)) << path;
    EXPECT_FALSE(Present(Base() + "/hooks/wispen-hooks"));
    // Put the runtimes back for the next round.
    for (const auto& [path, content] : before) testutil::WriteFileOrDie(home + "/" + path, content);
  }
}

// Uninstall takes the sync cursors with the log, so a reinstall reads every
// session again; it names each thing it leaves, and --purge leaves nothing
// of its own, backups included.
TEST_F(LifecycleBlackBoxTest, AReinstallReadsAsMuchAsTheFirstAndPurgeLeavesNothing) {
  const std::string home = root_ + "/home";
  const std::string settings = home + "/.claude/settings.json";
  const std::string fixture = "{\n  \"theme\": \"dark\"\n}\n";
  testutil::WriteFileOrDie(settings, fixture);
  testutil::WriteFileOrDie(
      home + "/.claude/projects/-home-dev-repo/s-2.jsonl",
      testutil::ReadFileOrDie(std::string(WISPEN_SOURCE_DIR) +
                              "/runtimes/claude/store/testdata/store/-home-dev-repo/s-2.jsonl"));
  const std::string log = Base() + "/logs/runtime.jsonl";
  // The install's own backfill reads the sessions.
  auto install_and_sync = [&]() -> int64_t {
    auto [code, out, err] = Wispen("WISPEN_BACKFILL=1", "endpoint install --harness claude " + Flags());
    EXPECT_EQ(code, 0) << out << err;
    const std::string text = testutil::ReadFileOrDie(log);
    return std::count(text.begin(), text.end(), '\n');
  };
  const int64_t first = install_and_sync();
  ASSERT_GT(first, 3);

  // The dry run names the cursors that go and the backup that stays.
  auto [code, out, err] = Wispen("", "endpoint uninstall --dry-run");
  ASSERT_EQ(code, 0) << err;
  EXPECT_NE(out.find("remove_file " + Base() + "/state (session sync cursors of the removed log)\n"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("keep_file " + settings + ".wispen."), std::string::npos) << out;
  EXPECT_NE(out.find(".bak (copy of settings taken before the install; --purge removes it)\n"),
            std::string::npos)
      << out;

  std::tie(code, out, err) = Wispen("", "endpoint uninstall");
  ASSERT_EQ(code, 0) << out << err;
  EXPECT_NE(out.find("Removed the session sync cursors in " + Base() + "/state"), std::string::npos)
      << out;
  EXPECT_FALSE(Present(Base() + "/state"));
  // Every file of ours still there is named in the summary.
  for (const auto& [path, content] : FilesUnder(home)) {
    if (path.starts_with(".claude/projects/") || path == ".claude/settings.json") continue;
    const std::string full = home + "/" + path;
    bool named = false;
    for (size_t at = out.find("Left in place: "); at != std::string::npos;
         at = out.find("Left in place: ", at + 1)) {
      const std::string line = out.substr(at + 15, out.find('\n', at) - at - 15);
      const std::string what = line.substr(0, line.find(": "));
      if (full == what || full.starts_with(what + "/")) named = true;
    }
    EXPECT_TRUE(named) << full << " is left but not named:\n" << out;
  }
  EXPECT_EQ(testutil::ReadFileOrDie(settings), fixture);

  // A reinstall reads every session again.
  EXPECT_EQ(install_and_sync(), first);

  // --purge keeps nothing of ours and cannot be told to keep anything.
  std::tie(code, out, err) = Wispen("", "endpoint uninstall --purge --keep-logs");
  EXPECT_EQ(code, 1);
  EXPECT_EQ(err,
            "Error: --purge removes everything of Wispen's own; it cannot keep the logs or the "
            "configuration (drop --keep-logs and --keep-config, or --purge)\n");
  std::tie(code, out, err) = Wispen("", "endpoint uninstall --purge");
  ASSERT_EQ(code, 0) << out << err;
  EXPECT_EQ(out.find("Left in place"), std::string::npos) << out;
  EXPECT_FALSE(Present(home + "/.wispen"));
  for (const auto& [path, content] : FilesUnder(home)) {
    EXPECT_TRUE(path.starts_with(".claude/projects/") || path == ".claude/settings.json")
        << path << " was left by --purge";
  }
  EXPECT_EQ(testutil::ReadFileOrDie(settings), fixture);
}

// Whether every file under `dir` is named by a "Left in place: " line of
// `out` (itself or a folder above it); the first one that is not, or "".
std::string FirstUnnamed(const std::string& dir, const std::string& out) {
  std::error_code ec;
  for (fs::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    if (!it->is_regular_file()) continue;
    const std::string full = it->path().string();
    bool named = false;
    for (size_t at = out.find("Left in place: "); at != std::string::npos;
         at = out.find("Left in place: ", at + 1)) {
      const std::string line = out.substr(at + 15, out.find('\n', at) - at - 15);
      const std::string what = line.substr(0, line.find(": "));
      if (full == what || full.starts_with(what + "/")) named = true;
    }
    if (!named) return full;
  }
  return "";
}

// The hook handler's session state and logs go with the runtime log (and
// are named when --keep-logs keeps them), a running dashboard is stopped
// first, whatever else of ours stays in ~/.wispen is named with why, and
// --purge leaves nothing of ours at all.
TEST_F(LifecycleBlackBoxTest, UninstallTakesTheHookFilesStopsTheDashboardAndNamesTheRest) {
  const std::string wispen_home = root_ + "/home/.wispen";
  const std::string purge = "`wispen endpoint uninstall --purge` removes";
  auto plant_hook_files = [&] {
    for (const char* dir : {"claude", "copilot"}) {
      const std::string at = wispen_home + "/" + dir;
      testutil::WriteFileOrDie(at + "/state.json", "{\"sessions\":{}}\n");
      testutil::WriteFileOrDie(at + "/state.json.lock", "");
      testutil::WriteFileOrDie(at + "/hooks.log", "{\"level\":\"info\"}\n");
      testutil::WriteFileOrDie(at + "/hooks.log.1", "{\"level\":\"info\"}\n");
      testutil::WriteFileOrDie(at + "/logs/s1.log", "{\"level\":\"info\"}\n");
    }
    testutil::WriteFileOrDie(wispen_home + "/profile.json", "{}\n");
  };
  for (bool keep_logs : {false, true}) {
    SCOPED_TRACE(keep_logs);
    auto [code, out, err] = Wispen("", "endpoint install --harness claude " + Flags());
    ASSERT_EQ(code, 0) << out << err;
    plant_hook_files();
    const std::string dashboard_out = root_ + "/dashboard.out";
    ASSERT_TRUE(StartDashboard(dashboard_out));
    std::string shown;
    for (int i = 0; i < 600 && shown.find("\nRuntime log: ") == std::string::npos; ++i) {
      ::usleep(50 * 1000);
      shown = testutil::ReadFileOrDie(dashboard_out);
    }
    const std::string prefix = "Wispen endpoint dashboard: http://";
    ASSERT_TRUE(shown.starts_with(prefix)) << shown;
    const std::string addr = shown.substr(prefix.size(), shown.find('/', prefix.size()) - prefix.size());

    std::tie(code, out, err) =
        Wispen("", std::string("endpoint uninstall") + (keep_logs ? " --keep-logs" : ""));
    ASSERT_EQ(code, 0) << out << err;
    EXPECT_NE(out.find(fmt::format("Stopped the dashboard at http://{} (process {}): it served "
                                   "the endpoint this removes.\n",
                                   addr, dashboard_)),
              std::string::npos)
        << out;
    // It has ended, by the signal to end: an uninstall that does not stop
    // it fails here rather than waiting for it.
    int status = 0;
    pid_t ended = 0;
    for (int i = 0; i < 100 && ended == 0; ++i) {
      ended = ::waitpid(dashboard_, &status, WNOHANG);
      if (ended == 0) ::usleep(50 * 1000);
    }
    ASSERT_EQ(ended, dashboard_) << "the dashboard still runs";
    dashboard_ = -1;
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << status;
    EXPECT_FALSE(Present(Base() + "/dashboards"));

    for (const char* dir : {"claude", "copilot"}) {
      const std::string at = wispen_home + "/" + dir;
      if (keep_logs) {
        EXPECT_NE(out.find("Left in place: " + at + ": the hook handler's session state and logs "
                           "(4 file(s)), kept with the runtime log; " + purge + " them\n"),
                  std::string::npos)
            << out;
        EXPECT_TRUE(Present(at + "/state.json"));
      } else {
        EXPECT_NE(out.find("Removed the hook handler's session state and logs in " + at +
                           ": they describe the log this removed.\n"),
                  std::string::npos)
            << out;
        EXPECT_FALSE(Present(at)) << at;
      }
    }
    EXPECT_NE(out.find("Left in place: " + wispen_home + "/profile.json: your answers to the "
                       "first-run questions; " + purge + " it\n"),
              std::string::npos)
        << out;
    EXPECT_EQ(FirstUnnamed(wispen_home, out), "") << out;
  }

  // --purge: nothing of ours is left, the hook handler's folders included.
  plant_hook_files();
  auto [code, out, err] = Wispen("", "endpoint uninstall --purge");
  ASSERT_EQ(code, 0) << out << err;
  EXPECT_EQ(out.find("Left in place"), std::string::npos) << out;
  EXPECT_NE(out.find("Removed " + wispen_home + " and everything in it.\n"), std::string::npos)
      << out;
  EXPECT_FALSE(Present(wispen_home));
}

TEST_F(LifecycleBlackBoxTest, AHooksOnlySetupIsDescribedAsWorking) {
  // A fresh home: the one missing configuration has one remedy.
  auto [code, out, err] = Wispen("", "endpoint doctor --user");
  EXPECT_EQ(code, 1);
  EXPECT_EQ(out.find("action=\"wispen endpoint repair --user\""), std::string::npos) << out;
  EXPECT_EQ(out.find("\nconfig: fail"), std::string::npos) << out;
  EXPECT_NE(out.find("config_valid: fail target=" + Base() +
                     "/config.json (open " + Base() + "/config.json: No such file or directory) "
                     "action=\"wispen endpoint install --user\"\n"),
            std::string::npos)
      << out;

  // Claude Code's hooks alone.
  std::tie(code, out, err) = Wispen("", "endpoint hooks install --harness claude --user");
  ASSERT_EQ(code, 0) << err;
  std::tie(code, out, err) = Wispen("", "endpoint hooks status --all --user");
  ASSERT_EQ(code, 0) << err;
  EXPECT_TRUE(out.starts_with("Claude Code hooks: installed=true path=" + root_ +
                              "/home/.claude/settings.json\n"))
      << out;
  const std::string setup = "Setup: hooks only (Claude Code hooks record into " + Base() +
                            "/logs/runtime.jsonl); no collector is installed, so OpenTelemetry "
                            "data (token counts, costs) is not collected\n";
  const std::string next =
      "Next step: start a new Claude Code session; its tool calls are recorded as they happen.\n";
  std::tie(code, out, err) = Wispen("", "status --user");
  ASSERT_EQ(code, 0) << err;
  EXPECT_NE(out.find(setup), std::string::npos) << out;
  EXPECT_EQ(out.find(" fail "), std::string::npos) << out;
  EXPECT_TRUE(out.ends_with(next)) << out;
  std::tie(code, out, err) = Wispen("", "endpoint doctor --user");
  EXPECT_EQ(code, 0) << out << err;
  EXPECT_TRUE(out.starts_with("Wispen endpoint doctor: warn\n")) << out;
  EXPECT_NE(out.find("Summary: 0 failure(s), "), std::string::npos) << out;
  EXPECT_TRUE(out.ends_with(setup + next)) << out;

  // Never connected: nothing to remove, and nothing is written.
  std::tie(code, out, err) = Wispen("", "endpoint disconnect --user");
  ASSERT_EQ(code, 0) << err;
  EXPECT_EQ(out,
            "This endpoint is not connected to Wispen Cloud: there was no forwarder, enrollment "
            "record or device key to remove.\n");
  std::tie(code, out, err) = Wispen("", "endpoint disconnect --user --json");
  EXPECT_EQ(out, "{\"device_id\":\"\",\"disconnected\":false,\"kept_credentials\":false}\n");
  EXPECT_FALSE(Present(Base() + "/config.json"));
}

TEST_F(LifecycleBlackBoxTest, AHomeCopiedToANewPathDoesNotSyncItsSessionsTwice) {
  const std::string transcript = testutil::ReadFileOrDie(
      std::string(WISPEN_SOURCE_DIR) +
      "/runtimes/claude/store/testdata/store/-home-dev-repo/s-2.jsonl");
  testutil::WriteFileOrDie(root_ + "/home/.claude/projects/-home-dev-repo/s-2.jsonl", transcript);
  auto [code, out, err] = Wispen("", "endpoint sessions sync --user");
  ASSERT_EQ(code, 0) << err;
  const std::string log = Base() + "/logs/runtime.jsonl";
  const std::string synced = testutil::ReadFileOrDie(log);
  ASSERT_GT(std::count(synced.begin(), synced.end(), '\n'), 3) << out << err;

  // The same home under a new path, with its cursors keyed by the old one.
  const std::string old_home = root_ + "/home";
  fs::rename(old_home, root_ + "/was");
  fs::create_directories(root_ + "/moved");
  fs::rename(root_ + "/was", root_ + "/moved/home");
  const std::string moved_log = root_ + "/moved/home/.wispen/endpoint/logs/runtime.jsonl";
  std::string cmd = fmt::format(
      "cd {0} && env -i PATH={0}/bin HOME={0}/moved/home WISPEN_TELEMETRY=0 WISPEN_BACKFILL=0 "
      "WISPEN_ONBOARDING=0 WISPEN_UPDATE_CHECK=off {1} endpoint sessions sync --user >{0}/out "
      "2>{0}/err </dev/null",
      root_, std::string(WISPEN_BINARY_DIR) + "/cmd/wispen");
  ASSERT_EQ(std::system(cmd.c_str()), 0) << testutil::ReadFileOrDie(root_ + "/err");
  EXPECT_EQ(testutil::ReadFileOrDie(moved_log), synced);
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  EXPECT_EQ(testutil::ReadFileOrDie(moved_log), synced);
  // Put the home back for the fixture's own clean-up.
  fs::rename(root_ + "/moved/home", old_home);
}

TEST_F(LifecycleBlackBoxTest, UninstallNamesWhatItLeftAndRefusesWithoutPrivileges) {
  const std::string dir = root_ + "/kept";
  testutil::WriteFileOrDie(dir + "/inside", "x");
  testutil::WriteFileOrDie(Base() + "/install-manifest.json",
                           "{\"created_at\":\"2026-12-16T10:00:00Z\",\"user_mode\":true,"
                           "\"files\":[\"" +
                               dir + "\"]}");
  auto [code, out, err] = Wispen("", "endpoint uninstall");
  EXPECT_EQ(code, 1);
  EXPECT_EQ(err, "Error: endpoint uninstall left 1 item(s) behind:\n  remove " + dir +
                     ": Directory not empty\n");

  // An ordinary account may not remove the system install.
  testutil::WriteFileOrDie(root_ + "/programdata/Wispen/Endpoint/config.json", "{}");
  ASSERT_EQ(::chmod(root_.c_str(), 0755), 0);
  std::tie(code, out, err) =
      Wispen("", "endpoint uninstall --system",
             ::geteuid() == 0 ? "setpriv --reuid=65534 --regid=65534 --clear-groups " : "");
  EXPECT_EQ(code, 1);
  EXPECT_EQ(err,
            "Error: removing a system endpoint needs elevated privileges; run this as root (for "
            "example with sudo), or pass --user to remove a user-mode install\n");
  EXPECT_TRUE(Present(root_ + "/programdata/Wispen/Endpoint/config.json"));
}

TEST_F(LifecycleBlackBoxTest, RepairKeepsTheUsersChoices) {
  const std::string settings = root_ + "/home/.claude/settings.json";
  testutil::WriteFileOrDie(settings, "{}\n");
  auto [code, out, err] =
      Wispen("WISPEN_SPLUNK_HEC_TOKEN=T0K",
             "endpoint install --harness claude --session-sync --splunk-hec-endpoint "
             "https://splunk.example:8088 --otlp-forward-endpoint https://otlp.example:24317 "
             "--otlp-forward-header x-key=v " +
                 Flags());
  ASSERT_EQ(code, 0) << out << err;
  const std::string config_before = testutil::ReadFileOrDie(Base() + "/config.json");
  const std::string manifest_before = testutil::ReadFileOrDie(Base() + "/install-manifest.json");

  // A dry run and an unusable collector change nothing.
  std::tie(code, out, err) = Wispen("", "endpoint repair --dry-run --service none");
  ASSERT_EQ(code, 0) << err;
  EXPECT_TRUE(out.starts_with("Automatically configuring detected runtimes: claude\n"
                              "unload_service (repair unloads existing endpoint service if "
                              "present)\nwrite_file "))
      << out;
  EXPECT_TRUE(out.ends_with("configure_harness claude\nconfigure_harness claude (install endpoint "
                            "hook integration)\nload_service (start endpoint collector "
                            "service)\n"))
      << out;
  std::tie(code, out, err) =
      Wispen("", "endpoint repair --service none --no-start --collector " + root_ + "/nothing");
  EXPECT_EQ(code, 1);
  EXPECT_EQ(testutil::ReadFileOrDie(Base() + "/config.json"), config_before);
  EXPECT_EQ(testutil::ReadFileOrDie(Base() + "/install-manifest.json"), manifest_before);

  // Wipe the hooks; the repair puts them back and keeps every choice.
  testutil::WriteFileOrDie(settings, "{}\n");
  std::tie(code, out, err) = Wispen("", "endpoint repair --harness claude " + Flags());
  ASSERT_EQ(code, 0) << out << err;
  EXPECT_NE(out.find("Endpoint repaired. Manifest: " + Base() + "/install-manifest.json\n"),
            std::string::npos)
      << out;
  EXPECT_EQ(out.find("written to"), std::string::npos) << out;
  EXPECT_NE(testutil::ReadFileOrDie(settings).find("wispen"), std::string::npos);
  auto cfg = json::Parse(testutil::ReadFileOrDie(Base() + "/config.json"));
  ASSERT_TRUE(cfg);
  const json::Value* dest = cfg->Find("destinations");
  ASSERT_NE(dest, nullptr);
  ASSERT_NE(dest->Find("splunk_hec"), nullptr);
  EXPECT_EQ(dest->Find("splunk_hec")->Find("token")->text(), "T0K");
  ASSERT_NE(dest->Find("otlp_forward"), nullptr);
  EXPECT_EQ(dest->Find("otlp_forward")->Find("endpoint")->text(), "https://otlp.example:24317");
  EXPECT_NE(testutil::ReadFileOrDie(Base() + "/otlp-forward-headers.json").find("x-key"),
            std::string::npos);
  EXPECT_TRUE(cfg->Find("session_sync")->Find("enabled")->AsBool());
  EXPECT_FALSE(Present(root_ + "/home/.wispen/profile.json"));
}

TEST_F(LifecycleBlackBoxTest, DiscoverListsAndRecordsDetectedRuntimes) {
  auto [code, out, err] = Wispen("", "endpoint discover --json");
  ASSERT_EQ(code, 0) << err;
  EXPECT_EQ(out, "[]\n");
  std::tie(code, out, err) = Wispen("", "endpoint discover");
  ASSERT_EQ(code, 0) << err;
  EXPECT_EQ(out, "");
  EXPECT_FALSE(Present(Base() + "/logs/runtime.jsonl"));
  std::tie(code, out, err) = Wispen("", "endpoint discover --all --json");
  ASSERT_EQ(code, 0) << err;
  auto all = json::Parse(out);
  ASSERT_TRUE(all && all->is_array()) << out;
  EXPECT_EQ(all->items().size(), 38u);

  const std::string cursor = root_ + "/bin/cursor";
  testutil::WriteFileOrDie(cursor, "#!/bin/sh\necho 1.2.3\n");
  ASSERT_EQ(::chmod(cursor.c_str(), 0755), 0);
  std::tie(code, out, err) = Wispen("", "endpoint discover");
  ASSERT_EQ(code, 0) << err;
  EXPECT_EQ(out, "Cursor: detected, telemetry=missing, path=" + cursor + "\n");
  const std::string log = testutil::ReadFileOrDie(Base() + "/logs/runtime.jsonl");
  ASSERT_EQ(std::count(log.begin(), log.end(), '\n'), 1) << log;
  auto event = json::Parse(log);
  ASSERT_TRUE(event) << log;
  EXPECT_EQ(event->Find("event")->Find("action")->text(), "agent.detected");
  EXPECT_EQ(event->Find("event")->Find("category")->text(), "inventory");
  EXPECT_EQ(event->Find("message")->text(), "Cursor detected");
  EXPECT_EQ(event->Find("harness")->Find("version")->text(), "1.2.3");

  std::tie(code, out, err) = Wispen("", "endpoint discover --all");
  ASSERT_EQ(code, 0) << err;
  // A runtime whose channels miss something has a line of its own under its
  // line: the channels that record it and the gaps its descriptor names.
  size_t gaps = 0;
  runtimes::catalog::ForEach([&](const runtimes::catalog::Descriptor& d) {
    if (d.channel_gaps.empty()) return;
    const std::string head = std::string(d.display_name) + ": not detected, ";
    const size_t at = out.find(head);
    if (at == std::string::npos) return;
    const size_t next = out.find('\n', at) + 1;
    EXPECT_EQ(out.substr(next, out.find('\n', next) + 1 - next),
              "  " + runtimes::catalog::ChannelGapsNote(d.runtime) + "\n");
    ++gaps;
  });
  EXPECT_GT(gaps, 0u);
  {
    std::string kept;
    for (size_t at = 0; at < out.size();) {
      const size_t end = out.find('\n', at);
      const std::string line = out.substr(at, end - at + 1);
      at = end + 1;
      if (line.starts_with("  ")) {
        --gaps;
        continue;
      }
      kept += line;
    }
    EXPECT_EQ(gaps, 0u) << "note lines of runtimes without gaps";
    out = kept;
  }
  EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 38) << out;
  EXPECT_EQ(std::count(out.begin(), out.end(), '\n') - 1, static_cast<long>([&] {
              size_t n = 0;
              for (size_t p = out.find(": not detected,"); p != std::string::npos;
                   p = out.find(": not detected,", p + 1)) {
                ++n;
              }
              return n;
            }()));
  const std::string after = testutil::ReadFileOrDie(Base() + "/logs/runtime.jsonl");
  EXPECT_EQ(std::count(after.begin(), after.end(), '\n'), 2);

  // A log that cannot be written fails the command after the listing.
  testutil::WriteFileOrDie(root_ + "/file", "");
  std::tie(code, out, err) = Wispen("", "endpoint discover --log-path " + root_ + "/file/x.jsonl");
  EXPECT_EQ(code, 1);
  EXPECT_EQ(out, "Cursor: detected, telemetry=missing, path=" + cursor + "\n");
  EXPECT_TRUE(err.starts_with("Error: ")) << err;
}

TEST_F(LifecycleBlackBoxTest, DashboardRefusesBeforeItListens) {
  for (const char* addr : {"0.0.0.0:8765", "localhost:8765"}) {
    auto [code, out, err] = Wispen("", std::string("endpoint dashboard --addr ") + addr);
    EXPECT_EQ(code, 1) << addr;
    EXPECT_EQ(out, "") << addr;
    EXPECT_EQ(err, "Error: dashboard address must bind to a loopback IP\n") << addr;
  }
  const std::string system_config = root_ + "/programdata/Wispen/Endpoint/config.json";
  testutil::WriteFileOrDie(system_config, "{\"dashboard\":\"disabled\"}");
  auto [code, out, err] = Wispen("", "endpoint dashboard --addr 127.0.0.1:0");
  EXPECT_EQ(code, 1);
  EXPECT_EQ(out, "");
  EXPECT_EQ(err,
            "Error: the local dashboard is disabled on this machine by its administrator "
            "(\"dashboard\" is \"disabled\" in " +
                system_config +
                "; an administrator can turn it back on with `wispen endpoint repair --system "
                "--dashboard enabled`)\n");
}

// In-process: the repair's reports, without the install's first-run extras.
class RepairCommandTest : public testutil::TempHomeTest {
 protected:
  void SetUp() override {
    TempHomeTest::SetUp();
    SetEnv("PATH", (TempDir() / "bin").string());
    SetEnv("WISPEN_ONBOARDING", "0");
  }
  Status Run(std::vector<std::string> args) {
    out_.clear();
    err_.clear();
    auto root = NewRootCommand();
    root->persistent_pre_run = nullptr;
    root->SetOut(&out_);
    root->SetErr(&err_);
    root->silence_errors = true;
    return root->Execute(args);
  }
  cli::StringWriter out_, err_;
};

TEST_F(RepairCommandTest, NoAnalyticsBackfillOrCloudConnection) {
  std::vector<std::string> events;
  int backfills = 0, connects = 0;
  std::optional<lifecycle::EndpointInstallOptions> given;
  testutil::Override capture{installCapture,
                             [&](std::string_view e, json::Value) { events.emplace_back(e); }};
  testutil::Override backfill{runInstallBackfill, [&](const std::string&, bool) {
                                ++backfills;
                                return sessionsweep::BackfillResult{};
                              }};
  testutil::Override connect{
      connectEndpoint, [&](cli::Command&, bool, const std::string&, bool, cloudSummary*) -> Status {
        ++connects;
        return {};
      }};
  testutil::Override repair{
      endpointRepair,
      [&](const lifecycle::EndpointInstallOptions& o) -> Result<lifecycle::EndpointInstallResult> {
        given = o;
        lifecycle::EndpointInstallResult r;
        r.ManifestPath = "/m/install-manifest.json";
        r.SessionSyncJobProblem = "no timers here";
        return r;
      }};
  ASSERT_TRUE(Run({"endpoint", "repair", "--harness=", "--service", "none", "--no-session-sync"}));
  EXPECT_EQ(out_.str(),
            "Endpoint repaired. Manifest: /m/install-manifest.json\n"
            "Scheduled session sync job not installed: no timers here\n");
  ASSERT_TRUE(given);
  EXPECT_EQ(given->ServiceKind, "none");
  EXPECT_EQ(given->SessionSync, std::optional<bool>(false));
  EXPECT_TRUE(events.empty());
  EXPECT_EQ(backfills, 0);
  EXPECT_EQ(connects, 0);

  // Flags are checked before anything is repaired.
  given.reset();
  Status st = Run({"endpoint", "repair", "--service", "bogus"});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(),
            "unsupported service kind \"bogus\"; want auto, launchd, systemd, windows-service, or "
            "none");
  EXPECT_FALSE(given);
}

}  // namespace
}  // namespace wispen::cmd
