#include "cmd/endpoint/diagnostics/jobs.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "cmd/commands.h"
#include "cmd/endpoint/endpoint_root_test.h"
#include "cmd/endpoint/diagnostics/diagnostics.h"
#include "cmd/endpoint/status.h"
#include "internal/consoleuser/consoleuser.h"
#include "internal/endpoint/service/service.h"
#include "internal/runtimelog/config/config.h"
#include "lib/sys/sys.h"
#include "lib/testutil/testutil.h"

namespace wispen::cmd {
namespace {

namespace fs = std::filesystem;

class InventoryJobsTest : public testutil::TempHomeTest {
 protected:
  void SetUp() override {
    TempHomeTest::SetUp();
    SetEnv("ProgramData", ProgramData().string());
    fs::create_directories(Home());
    fs::create_directories(TempDir());
  }
  Status Run(std::vector<std::string> args) {
    auto root = EndpointTestRoot(out_, err_);
    args.insert(args.begin(), {"endpoint", "inventory"});
    return root->Execute(args);
  }
  cli::StringWriter out_, err_;
};

TEST_F(InventoryJobsTest, ResolvePackagesRequests) {
  std::istringstream empty(R"({"env":{"home":")" + Home().string() +
                           R"(","system":false},"queries":[]} trailing)");
  testutil::Override in{packageRequestInput, [&]() -> std::istream& { return empty; }};
  ASSERT_TRUE(Run({"resolve-packages"}));
  EXPECT_EQ(out_.str(), "null\n");

  std::istringstream one(
      R"({"env":{"home":")" + Home().string() +
      R"(","system":false},"queries":[{"launch":{"command":"/usr/local/bin/my-server"}}]})");
  testutil::Override in_one{packageRequestInput, [&]() -> std::istream& { return one; }};
  ASSERT_TRUE(Run({"resolve-packages"}));
  EXPECT_EQ(out_.str(), "[{\"package\":{\"ref\":\"\",\"private\":false},\"ok\":false}]\n");

  std::istringstream huge(R"({"env":{"home":")" + std::string(kMaxPackageRequestBytes, 'a') +
                          R"("},"queries":[]})");
  testutil::Override in_huge{packageRequestInput, [&]() -> std::istream& { return huge; }};
  Status st = Run({"resolve-packages"});
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Message().starts_with("read package request: ")) << st.error().Message();
}

TEST_F(InventoryJobsTest, InstallDaemonMessages) {
  // A scheduler that answers every call.
  testutil::Override init{endpoint::service::systemdIsInit, [] { return true; }};
  testutil::Override ctl{endpoint::service::runSystemctl, [](const std::vector<std::string>&) {
                           return endpoint::service::ToolOutput{};
                         }};
  testutil::WriteFileOrDie(runtimelog::config::ConfigPath(true),
                           R"({"user_mode":true,"inventory_heartbeat":{"enabled":false}})");
  ASSERT_TRUE(Run({"install-daemon"})) << err_.str();
  EXPECT_EQ(out_.str(), "Inventory heartbeat is disabled in config; scheduled job removed.\n");

  testutil::WriteFileOrDie(runtimelog::config::ConfigPath(true), R"({"user_mode":true})");
  ASSERT_TRUE(Run({"install-daemon"}));
  EXPECT_TRUE(out_.str().starts_with("Scheduled inventory job installed (")) << out_.str();

  endpoint::lifecycle::JobReconcileResult unsupported;
  unsupported.Unsupported = "no timers here";
  EXPECT_EQ(inventoryReconcileMessage(unsupported),
            "Scheduled inventory job not installed: no timers here");
}

TEST_F(InventoryJobsTest, InstallDaemonSystemNeedsRoot) {
  ASSERT_EQ(::geteuid(), 0u) << "the test drops root with setpriv";
  const std::string out = (TempDir() / "out").string();
  ::chmod(TempDir().c_str(), 0777);
  const std::string line =
      "env HOME=/nonexistent ProgramData='" + ProgramData().string() +
      "' setpriv --reuid=65534 --regid=65534 --clear-groups '" + std::string(WISPEN_BINARY_DIR) +
      "/cmd/wispen' endpoint inventory install-daemon --system >'" + out + "' 2>&1";
  int status = std::system(line.c_str());
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status;
  EXPECT_EQ(testutil::ReadFileOrDie(out),
            "Error: managing the system inventory job needs elevated privileges; run this as "
            "root (for example with sudo)\n");
}

TEST_F(InventoryJobsTest, HeartbeatStatusLines) {
  struct Case {
    bool enabled, loaded, running;
    std::string message, last, want;
  };
  const Case cases[] = {
      {false, false, false, "", "", "Inventory heartbeat: disabled in config"},
      {true, true, true, "", "2026-12-16T10:00:00Z",
       "Inventory heartbeat: scheduled every 6h0m0s; job loaded=true running=true; last emitted "
       "2026-12-16T10:00:00Z"},
      {true, false, false, "unit not installed", "",
       "Inventory heartbeat: scheduled every 6h0m0s; job loaded=false running=false (unit not "
       "installed); last emitted never"},
  };
  for (const Case& c : cases) {
    endpoint::lifecycle::InventoryHeartbeatStatus s;
    s.Enabled = c.enabled;
    s.Interval = "6h0m0s";
    s.Job.Loaded = c.loaded;
    s.Job.Running = c.running;
    s.Job.Message = c.message;
    s.LastEmittedAt = c.last;
    EXPECT_EQ(inventoryHeartbeatStatusLine(s), c.want);
  }
}

TEST_F(InventoryJobsTest, ResolverRunsAsTheHomeOwner) {
  ASSERT_EQ(::geteuid(), 0u) << "switching accounts needs root";
  // A folder every account may enter, outside the private test folder.
  char tmpl[] = "/tmp/wispen-resolver-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const fs::path dir(tmpl);
  ::chmod(dir.c_str(), 0755);
  const fs::path home = dir / "home";
  fs::create_directories(home);
  ASSERT_EQ(::chown(home.c_str(), 65534, 65534), 0);
  const fs::path script = dir / "resolver";
  testutil::WriteFileOrDie(script,
                           "#!/bin/sh\nread -r req\necho \"$(id -u) $(id -g) $HOME $# $1 $2 $3\"\n"
                           "env | grep -cv '^PWD=\\|^SHLVL=\\|^_='\necho \"$req\"\n");
  ::chmod(script.c_str(), 0755);
  auto out = runResolverAs(script.string(), 65534, 65534, home.string(), "the request\n",
                           std::chrono::seconds(30));
  ASSERT_TRUE(out) << out.error().Message();
  EXPECT_EQ(*out, "65534 65534 " + home.string() +
                      " 3 endpoint inventory resolve-packages\n2\nthe request\n");

  testutil::WriteFileOrDie(script, "#!/bin/sh\nexit 3\n");
  out = runResolverAs(script.string(), 65534, 65534, home.string(), "", std::chrono::seconds(30));
  ASSERT_FALSE(out);
  EXPECT_NE(out.error().Message().find("failed (status 3)"), std::string::npos);
  fs::remove_all(dir);
}

TEST_F(InventoryJobsTest, ConfinementFailureSkipsTheScan) {
  const std::string log = (TempDir() / "logs" / "runtime.jsonl").string();
  testutil::Override user{consoleuser::activeConsoleUser, [] {
                            return Result<consoleuser::ConsoleUser>(
                                consoleuser::ConsoleUser{"alice", "/nonexistent-home-x", true});
                          }};
  Status st = Run({"heartbeat", "--system", "--log-path", log, "--force"});
  ASSERT_TRUE(st) << st.error().Message();
  EXPECT_NE(err_.str().find("warning: inventory scan skipped: "), std::string::npos) << err_.str();
}

}  // namespace
}  // namespace wispen::cmd
