#include <fmt/core.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "internal/endpoint/hooks/hooks.h"
#include "internal/endpoint/lifecycle/dashboards.h"
#include "internal/endpoint/lifecycle/uninstall.h"
#include "internal/runtimelog/config/config.h"
#include "lib/testutil/testutil.h"

namespace wispen::endpoint::lifecycle {
namespace {

namespace fs = std::filesystem;
using Lines = std::vector<std::string>;

class LeftoversTest : public testutil::TempHomeTest {};

TEST_F(LeftoversTest, HookHandlerGoesOnlyWhenNoHookStillRunsIt) {
  const fs::path handler = hooks::endpointHookBinaryPath(true);
  UninstallReport none;
  RemoveHookHandler(true, false, none);
  EXPECT_TRUE(none.Done.empty());
  EXPECT_TRUE(none.Kept.empty());

  testutil::WriteFileOrDie(handler, "binary");
  UninstallReport left;
  RemoveHookHandler(true, true, left);
  EXPECT_TRUE(left.Done.empty());
  EXPECT_EQ(left.Kept,
            (Lines{handler.string() + ": the hooks left in place still run it; remove them first"}));
  EXPECT_TRUE(fs::exists(handler));

  // Its folder goes with it only when nothing else is in it.
  testutil::WriteFileOrDie(handler.parent_path() / "other", "x");
  UninstallReport removed;
  RemoveHookHandler(true, false, removed);
  EXPECT_EQ(removed.Done, (Lines{"Removed the hook handler " + handler.string() + "."}));
  EXPECT_TRUE(removed.Kept.empty());
  EXPECT_FALSE(fs::exists(handler));
  EXPECT_TRUE(fs::exists(handler.parent_path()));

  fs::remove(handler.parent_path() / "other");
  testutil::WriteFileOrDie(handler, "binary");
  UninstallReport alone;
  RemoveHookHandler(true, false, alone);
  EXPECT_EQ(alone.Done.size(), 1u);
  EXPECT_FALSE(fs::exists(handler.parent_path()));
}

// What stays of the base folder is named folder by folder, each with why;
// folders left empty or holding only lock files go.
TEST_F(LeftoversTest, OwnStateLeftIsNamedWithWhy) {
  const fs::path base = runtimelog::config::BaseDir(true);
  UninstallReport missing;
  ReportOwnStateLeft(true, missing);
  EXPECT_TRUE(missing.Kept.empty());

  fs::create_directories(base / "empty/folders");
  testutil::WriteFileOrDie(base / "logs/runtime.jsonl.lock", "");
  UninstallReport folders_only;
  ReportOwnStateLeft(true, folders_only);
  EXPECT_TRUE(folders_only.Kept.empty());
  EXPECT_FALSE(fs::exists(base)) << "an empty base folder goes too";

  testutil::WriteFileOrDie(base / "rules/mine.yaml", "id: mine\n");
  testutil::WriteFileOrDie(base / "rules/.excerpt-plan-2.json", "{}");
  testutil::WriteFileOrDie(base / "spool/pending.jsonl", "{}\n");
  testutil::WriteFileOrDie(base / "spool/pending.lock", "");
  testutil::WriteFileOrDie(base / "other/cache.bin", "x");
  testutil::WriteFileOrDie(base / "loose.json", "{}");
  fs::create_directories(base / "hooks");
  UninstallReport left;
  ReportOwnStateLeft(true, left);
  const std::string purge = "`wispen endpoint uninstall --purge` removes";
  EXPECT_EQ(left.Kept,
            (Lines{(base / "loose.json").string() + ": a file of Wispen's own; " + purge + " it",
                   (base / "other").string() + ": 1 file(s) of Wispen's own; " + purge + " them",
                   (base / "rules").string() +
                       ": the rule store and the caches made from it (2 file(s)); " + purge +
                       " them",
                   (base / "spool").string() +
                       ": 1 file(s) of hook events staged while the runtime log could not be "
                       "written, in no log yet; a later install takes them in, " +
                       purge + " them"}));
  EXPECT_TRUE(left.Done.empty());
  EXPECT_FALSE(fs::exists(base / "hooks"));
  EXPECT_TRUE(fs::exists(base / "spool/pending.jsonl"));
}

// The hook handler's own files go with the log; anything else in its folder,
// and everything else of ours in ~/.wispen, is named with why it stays.
TEST_F(LeftoversTest, HookStateGoesWithTheLogAndTheRestIsNamed) {
  const fs::path home = runtimelog::config::UserBaseDir().parent_path();
  ASSERT_EQ(WispenHome(), std::optional<fs::path>(home));
  const std::vector<fs::path> dirs = HookStateDirs();
  ASSERT_NE(std::find(dirs.begin(), dirs.end(), home / "claude"), dirs.end());
  ASSERT_NE(std::find(dirs.begin(), dirs.end(), home / "copilot"), dirs.end());
  EXPECT_TRUE(std::is_sorted(dirs.begin(), dirs.end()));

  UninstallReport nothing;
  RemoveHookState(false, nothing);
  ReportHomeStateLeft(false, nothing);
  EXPECT_TRUE(nothing.Done.empty());
  EXPECT_TRUE(nothing.Kept.empty());

  const fs::path claude = home / "claude";
  for (const char* name : {"state.json", "hooks.log", "hooks.log.1", "hooks.log.5", "logs/a.log"}) {
    testutil::WriteFileOrDie(claude / name, "x\n");
  }
  testutil::WriteFileOrDie(claude / "state.json.lock", "");
  testutil::WriteFileOrDie(claude / "hooks.log.old", "mine\n");  // not a handler archive
  testutil::WriteFileOrDie(home / "copilot/hooks.log", "x\n");
  testutil::WriteFileOrDie(home / "auth/session.json", "{}");
  testutil::WriteFileOrDie(home / "profile.json", "{}");
  testutil::WriteFileOrDie(home / "locks/only.lock", "");
  testutil::WriteFileOrDie(runtimelog::config::UserBaseDir() / "rules/r.yaml", "x");

  // Kept with the logs: nothing is touched, each folder is named.
  UninstallReport kept;
  RemoveHookState(true, kept);
  EXPECT_TRUE(kept.Done.empty());
  ReportHomeStateLeft(true, kept);
  const std::string purge = "`wispen endpoint uninstall --purge` removes";
  EXPECT_EQ(kept.Kept,
            (Lines{(home / "auth").string() + ": your Wispen sign-in (1 file(s)); " + purge + " it",
                   claude.string() +
                       ": the hook handler's session state and logs (6 file(s)), kept with the "
                       "runtime log; " + purge + " them",
                   (home / "copilot").string() +
                       ": the hook handler's session state and logs (1 file(s)), kept with the "
                       "runtime log; " + purge + " them",
                   (home / "profile.json").string() +
                       ": your answers to the first-run questions; " + purge + " it"}));
  EXPECT_FALSE(fs::exists(home / "locks")) << "a folder of lock files alone goes";
  EXPECT_TRUE(fs::exists(claude / "state.json"));

  UninstallReport removed;
  RemoveHookState(false, removed);
  EXPECT_EQ(removed.Done,
            (Lines{"Removed the hook handler's session state and logs in " + claude.string() +
                       ": they describe the log this removed.",
                   "Removed the hook handler's session state and logs in " +
                       (home / "copilot").string() + ": they describe the log this removed."}));
  EXPECT_TRUE(removed.Kept.empty());
  EXPECT_FALSE(fs::exists(home / "copilot"));
  for (const char* name : {"state.json", "state.json.lock", "hooks.log", "hooks.log.1", "logs"}) {
    EXPECT_FALSE(fs::exists(claude / name)) << name;
  }
  EXPECT_EQ(testutil::ReadFileOrDie(claude / "hooks.log.old"), "mine\n");
  ReportHomeStateLeft(false, removed);
  EXPECT_EQ(removed.Kept[1], claude.string() + ": 1 file(s) of Wispen's own beside the hook "
                                               "handler's; " + purge + " them");

  // A link in place of a hook folder is not followed.
  fs::remove_all(claude);
  testutil::WriteFileOrDie(TempDir() / "elsewhere/state.json", "theirs");
  fs::create_directory_symlink(TempDir() / "elsewhere", claude);
  UninstallReport linked;
  RemoveHookState(false, linked);
  EXPECT_TRUE(linked.Done.empty());
  EXPECT_EQ(testutil::ReadFileOrDie(TempDir() / "elsewhere/state.json"), "theirs");

  // --purge: all of ~/.wispen.
  UninstallReport purged;
  PurgeOwnFiles(true, purged);
  EXPECT_EQ(purged.Done, (Lines{"Removed " + home.string() + " and everything in it."}));
  EXPECT_TRUE(purged.Kept.empty());
  EXPECT_FALSE(fs::exists(home));
  EXPECT_TRUE(fs::exists(TempDir() / "elsewhere/state.json"));
}

// Without a home the endpoint folder is relative, and nothing around it
// counts as ours.
TEST_F(LeftoversTest, NoHomeNoWispenHome) {
  SetEnv("HOME", "");
  EXPECT_EQ(WispenHome(), std::nullopt);
  EXPECT_TRUE(HookStateDirs().empty());
  fs::current_path(TempDir());
  auto run = RecordDashboard("127.0.0.1:7", true);
  ASSERT_FALSE(run);
  EXPECT_EQ(run.error().Message(), "no home folder is known to record it in");
  EXPECT_TRUE(DashboardsToStop(true).empty());
  EXPECT_FALSE(fs::exists(TempDir() / ".wispen"));
}

// A dashboard is stopped when its record still names the process that wrote
// it; a stale record, one of the other mode or one not this account's own
// file, is dealt with as the record says.
TEST_F(LeftoversTest, StopDashboardsStopsTheRecordedProcessOnly) {
  const fs::path dir = DashboardRecordsDir();
  auto spawn_child = []() -> pid_t {
    pid_t pid = ::fork();
    if (pid == 0) {
      for (;;) ::pause();
    }
    return pid;
  };
  auto write_record = [&](pid_t pid, int64_t ticks, bool user_mode) {
    testutil::WriteFileOrDie(dir / fmt::format("{}.json", pid),
                             fmt::format(R"({{"version":1,"pid":{},"start_ticks":{},)"
                                         R"("addr":"127.0.0.1:9","user_mode":{}}})",
                                         pid, ticks, user_mode ? "true" : "false"));
  };
  const pid_t child = spawn_child();
  ASSERT_GT(child, 0);
  const std::optional<int64_t> ticks = OwnProcessStartTicks(child);
  ASSERT_TRUE(ticks);
  EXPECT_EQ(OwnProcessStartTicks(::getpid()), OwnProcessStartTicks(::getpid()));
  EXPECT_EQ(OwnProcessStartTicks(0), std::nullopt);

  // A record of the user mode outlives a system uninstall; a stale one
  // (same number, another start) goes without a word and stops nothing.
  write_record(child, *ticks, true);
  UninstallReport system;
  StopDashboards(false, system);
  EXPECT_TRUE(system.Done.empty());
  EXPECT_TRUE(system.Kept.empty());
  write_record(child, *ticks + 1, true);
  UninstallReport stale;
  StopDashboards(true, stale);
  EXPECT_TRUE(stale.Done.empty());
  EXPECT_FALSE(fs::exists(dir / fmt::format("{}.json", child)));
  EXPECT_EQ(::waitpid(child, nullptr, WNOHANG), 0) << "a stale record stops nothing";

  write_record(child, *ticks, false);
  UninstallReport stopped;
  StopDashboards(false, stopped);
  EXPECT_EQ(stopped.Done,
            (Lines{fmt::format("Stopped the dashboard at http://127.0.0.1:9 (process {}): it "
                               "served the endpoint this removes.",
                               child)}));
  EXPECT_TRUE(stopped.Kept.empty());
  if (stopped.Done.empty()) ::kill(child, SIGKILL);  // not stopped: end it here
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM);
  EXPECT_FALSE(fs::exists(dir));

  // This process's own record, written by RecordDashboard, goes with it.
  {
    auto run = RecordDashboard("127.0.0.1:7", true);
    ASSERT_TRUE(run) << run.error().Message();
    const fs::path own = dir / fmt::format("{}.json", ::getpid());
    EXPECT_EQ(fs::status(own).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(fs::status(dir).permissions() & fs::perms::all, fs::perms::owner_all);
  }
  EXPECT_FALSE(fs::exists(dir));
}

}  // namespace
}  // namespace wispen::endpoint::lifecycle
