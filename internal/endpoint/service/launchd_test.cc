#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "internal/endpoint/service/service.h"
#include "internal/endpoint/service/service_detail.h"
#include "internal/endpoint/service/service_support_test.h"
#include "lib/sys/standin/platform.h"
#include "lib/sys/sys.h"
#include "lib/testutil/testutil.h"

namespace wispen::endpoint::service {
namespace {

namespace fs = std::filesystem;
using testing::Fail;
using testing::Recorder;

class LaunchdTest : public testutil::TempHomeTest {
 protected:
  void SetUp() override {
    TempHomeTest::SetUp();
    daemons_.emplace(LaunchDaemonsDir, (TempDir() / "LaunchDaemons").string());
    logs_.emplace(LaunchdSystemLogDir, (TempDir() / "Logs").string());
    users_.emplace(UsersRoot, Home().parent_path().string());
    ctl_.emplace(runLaunchctl, rec_.Runner());
  }
  void TearDown() override {
    ctl_.reset();
    users_.reset();
    logs_.reset();
    daemons_.reset();
    TempHomeTest::TearDown();
  }
  std::string Domain() { return "gui/" + std::to_string(::getuid()); }
  Recorder rec_;
  std::optional<testutil::Override<std::string>> daemons_, logs_, users_;
  std::optional<testutil::Override<ToolRunner>> ctl_;
  testutil::Override<std::function<std::string()>> platform_{
      sys::standin::Platform, [] { return std::string("darwin"); }};
  testutil::Override<std::function<void(std::chrono::nanoseconds)>> sleep_{
      Sleep, [](std::chrono::nanoseconds) {}};
};

TEST_F(LaunchdTest, CollectorPlistThroughXmlEscape) {
  Manager m{false, "launchd"};
  auto path = m.WriteUnit("/Apps/A&B <x>/wispen", "/etc/\"w\"/c.yaml");
  ASSERT_TRUE(path) << path.error().Message();
  EXPECT_EQ(*path, (TempDir() / "LaunchDaemons" / "com.wispen.endpoint.collector.plist").string());
  EXPECT_EQ(testing::ModeOf(*path), 0644u);
  std::string logs = (TempDir() / "Logs").string();
  EXPECT_EQ(testutil::ReadFileOrDie(*path),
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
            "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
            "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
            "<plist version=\"1.0\">\n"
            "<dict>\n"
            "  <key>Label</key>\n"
            "  <string>com.wispen.endpoint.collector</string>\n"
            "  <key>ProgramArguments</key>\n"
            "  <array>\n"
            "    <string>/Apps/A&amp;B &lt;x&gt;/wispen</string>\n"
            "    <string>--config</string>\n"
            "    <string>/etc/&quot;w&quot;/c.yaml</string>\n"
            "  </array>\n"
            "  <key>RunAtLoad</key>\n"
            "  <true/>\n"
            "  <key>KeepAlive</key>\n"
            "  <true/>\n"
            "  <key>StandardOutPath</key>\n"
            "  <string>" + logs + "/com.wispen.endpoint.collector.out</string>\n"
            "  <key>StandardErrorPath</key>\n"
            "  <string>" + logs + "/com.wispen.endpoint.collector.err</string>\n"
            "</dict>\n"
            "</plist>\n");
  EXPECT_EQ(testing::ModeOf(logs), 0755u);
  EXPECT_EQ(detail::xmlEscape("a<b & \"c\" 'd'"), "a&lt;b &amp; &quot;c&quot; 'd'");
  EXPECT_EQ((Manager{false, "launchd"}.CollectorLog().Path), logs + "/com.wispen.endpoint.collector.err");
  // User mode: a LaunchAgent in the home, logs in ~/Library/Logs/Wispen (0700).
  auto agent = Manager{true, "launchd"}.WriteUnit("/p", "/c");
  ASSERT_TRUE(agent);
  EXPECT_EQ(*agent, (Home() / "Library/LaunchAgents/com.wispen.endpoint.collector.user.plist").string());
  EXPECT_EQ(testing::ModeOf(Home() / "Library/Logs/Wispen"), 0700u);
}

TEST_F(LaunchdTest, AlreadyBootstrappedIsBootedOutAndRetried) {
  Manager m{true, "launchd"};
  ASSERT_TRUE(m.WriteUnit("/p", "/c"));
  auto plist = *m.UnitPath();
  std::string target = Domain() + "/com.wispen.endpoint.collector.user";
  int bootstraps = 0;
  rec_.answer = [&](const std::vector<std::string>& a) -> ToolOutput {
    if (a[0] == "bootstrap" && bootstraps++ == 0) {
      return Fail("Bootstrap failed: 37: Operation already in progress: service already bootstrapped");
    }
    if (a[0] == "print") return Fail("Could not find service \"x\" in domain", "exit status 113");
    return {};
  };
  ASSERT_TRUE(m.Load());
  EXPECT_EQ(rec_.calls, (std::vector<std::string>{"bootstrap " + Domain() + " " + plist,
                                                  "bootout " + target, "print " + target,
                                                  "bootstrap " + Domain() + " " + plist}));
}

TEST_F(LaunchdTest, BootstrapFailedFiveWithAFailingPrint) {
  Manager m{false, "launchd"};
  ASSERT_TRUE(m.WriteUnit("/p", "/c"));
  auto plist = *m.UnitPath();
  rec_.answer = [&](const std::vector<std::string>& a) -> ToolOutput {
    if (a[0] == "bootstrap") return Fail("Bootstrap failed: 5: Input/output error\n");
    return Fail("");
  };
  auto st = m.Load();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(),
            "launchctl bootstrap system " + plist +
                " failed (label com.wispen.endpoint.collector, domain system, plist " + plist +
                "): Bootstrap failed: 5: Input/output error: exit status 1\n"
                "Bootstrap failed: 5 usually means launchd could not read or execute the job. "
                "Verify the collector binary referenced by the plist exists and is executable, "
                "clear stale state with `launchctl bootout system/com.wispen.endpoint.collector`, "
                "then inspect launchd logs with `log show --predicate 'process == \"launchd\"' "
                "--last 5m`. launchd also refuses plists on an external volume, such as a home "
                "directory under /Volumes; `wispen endpoint doctor` reports that case.");
  // With a print that shows the job, the same answer counts as loaded.
  rec_.answer = [&](const std::vector<std::string>& a) -> ToolOutput {
    if (a[0] == "bootstrap") return Fail("Bootstrap failed: 5: Input/output error\n");
    return {"system/com.wispen.endpoint.collector = {\n state = running\n}", {}};
  };
  EXPECT_TRUE(m.Load());
  EXPECT_EQ(detail::launchctlGuidance("Input/output error", "", "lbl").find("`launchctl bootout lbl`") !=
                std::string::npos,
            true);
  EXPECT_NE(detail::launchctlGuidance("Bootstrap failed: 5", "", "").find("the Wispen launchd job"),
            std::string::npos);
}

TEST_F(LaunchdTest, RestartStatusAndUnload) {
  Manager m{false, "launchd"};
  rec_.answer = [&](const std::vector<std::string>& a) -> ToolOutput {
    if (a[0] == "kickstart") return Fail("Could not find service \"x\" in domain for system");
    if (a[0] == "bootout") return Fail("Boot-out failed: 3: No such process");
    return {};
  };
  ASSERT_TRUE(m.WriteUnit("/p", "/c"));
  ASSERT_TRUE(m.Restart());
  EXPECT_EQ(rec_.calls[0], "kickstart -k system/com.wispen.endpoint.collector");
  EXPECT_TRUE(rec_.calls[1].starts_with("bootstrap system "));
  EXPECT_TRUE(m.Unload());

  struct Case {
    ToolOutput print;
    bool loaded, running;
    std::string message;
  };
  const Case cases[] = {
      {{"state = running\n", {}}, true, true, ""},
      {{"state = waiting\n pid = 12\n", {}}, true, true, ""},
      {{"state = waiting\n", {}}, true, false, ""},
      {Fail("Could not find service  \n"), false, false, "Could not find service"},
  };
  for (const auto& c : cases) {
    rec_.answer = [&](const std::vector<std::string>&) { return c.print; };
    auto st = m.Status();
    EXPECT_EQ(st.Loaded, c.loaded) << c.print.output;
    EXPECT_EQ(st.Running, c.running) << c.print.output;
    EXPECT_EQ(st.Message, c.message);
    EXPECT_EQ(st.Kind, "launchd");
  }
  // Waiting for a process counts only "pid =".
  rec_.answer = [&](const std::vector<std::string>&) { return ToolOutput{"state = running", {}}; };
  EXPECT_FALSE(detail::waitForLaunchdJobRunning("system", "x"));
  rec_.answer = [&](const std::vector<std::string>&) { return ToolOutput{"pid = 3", {}}; };
  EXPECT_TRUE(detail::waitForLaunchdJobRunning("system", "x"));
}

TEST_F(LaunchdTest, LogFolderAndFilesAreMadeTrustworthy) {
  fs::path logs = TempDir() / "Logs";
  fs::path elsewhere = TempDir() / "elsewhere";
  fs::create_directories(elsewhere);
  fs::create_symlink(elsewhere, logs);
  ASSERT_TRUE(detail::ensureLaunchdLogDir(false, "lbl"));
  EXPECT_FALSE(fs::is_symlink(logs));
  EXPECT_TRUE(fs::is_directory(logs));
  fs::create_symlink("/etc/passwd", logs / "lbl.out");
  fs::create_directory(logs / "lbl.err");
  testutil::WriteFileOrDie(logs / "other.out", "kept");
  ASSERT_TRUE(detail::ensureLaunchdLogDir(false, "lbl"));
  EXPECT_FALSE(fs::exists(fs::symlink_status(logs / "lbl.out")));
  EXPECT_FALSE(fs::exists(logs / "lbl.err"));
  EXPECT_TRUE(fs::exists(logs / "other.out"));
  fs::remove_all(logs);
  testutil::WriteFileOrDie(logs, "a file");
  EXPECT_EQ(detail::ensureLaunchdLogDir(false, "lbl").error().Message(),
            "log directory " + logs.string() + " exists and is not a directory");
}

TEST_F(LaunchdTest, StagingOnAnExternalVolume) {
  fs::path root = TempDir() / "staging";
  fs::create_directories(root);
  testutil::Override roots{stagingRoots, [&] { return std::vector<std::string>{root.string()}; }};
  // The home's volume differs from /Users: external.
  testutil::Override vol{volumeID, [&](const std::string& p) -> Result<uint64_t> {
                           return p.starts_with(Home().string()) ? 2 : 1;
                         }};
  std::string plist = (Home() / "Library/LaunchAgents/x.plist").string();
  fs::path cand = root / detail::launchdStagingDirName();
  // A probe leaves nothing behind.
  auto v = InspectLaunchAgentVolume(plist);
  EXPECT_TRUE(v.External);
  EXPECT_EQ(v.Reason, (Home() / "Library/LaunchAgents").string() + " is on a different volume than " +
                          Home().parent_path().string());
  EXPECT_EQ(v.StagingDir, cand.string());
  EXPECT_FALSE(fs::exists(cand));
  // A staging folder open to others is refused with its mode.
  fs::create_directory(cand);
  ::chmod(cand.c_str(), 0755);
  v = InspectLaunchAgentVolume(plist);
  EXPECT_EQ(v.StagingDir, "");
  EXPECT_EQ(v.StagingProblems,
            cand.string() + ": " + cand.string() + " is mode 755; it must not be accessible to other users");
  // Bootstrapping then fails with the note and the rejections.
  testutil::WriteFileOrDie(plist, "<plist/>");
  rec_.answer = [](const std::vector<std::string>&) { return Fail("Bootstrap failed: 125"); };
  auto st = detail::loadLaunchdJob(Domain(), "x", plist);
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().Message().find("A copy could not be staged on the startup volume: " +
                                      v.StagingProblems + "."),
            std::string::npos);
  // A private folder: the plist is staged and bootstrapped from there, and
  // the copy goes with the bootout.
  ::chmod(cand.c_str(), 0700);
  rec_.calls.clear();
  rec_.answer = nullptr;
  ASSERT_TRUE(detail::loadLaunchdJob(Domain(), "x", plist));
  EXPECT_EQ(rec_.calls[0], "bootstrap " + Domain() + " " + (cand / "x.plist").string());
  EXPECT_EQ(testutil::ReadFileOrDie(cand / "x.plist"), "<plist/>");
  ASSERT_TRUE(detail::bootoutLaunchdJob(Domain(), "x"));
  EXPECT_FALSE(fs::exists(cand / "x.plist"));
  // On the startup volume nothing is staged and no root is asked.
  testutil::Override same{volumeID, [](const std::string&) -> Result<uint64_t> { return 1; }};
  testutil::Override no_roots{stagingRoots, []() -> std::vector<std::string> {
                                ADD_FAILURE() << "staging roots asked for";
                                return {};
                              }};
  EXPECT_FALSE(InspectLaunchAgentVolume(plist).External);
}

TEST(LaunchdPaths, UnderVolumes) {
  EXPECT_TRUE(detail::underVolumes("/Volumes/Ext/Users/a"));
  EXPECT_TRUE(detail::underVolumes("/Volumes"));
  EXPECT_FALSE(detail::underVolumes("/VolumesX/a"));
  EXPECT_TRUE(detail::underVolumes("/Volumes/Ext/../Other/x"));
}

}  // namespace
}  // namespace wispen::endpoint::service
