#include <gtest/gtest.h>

#include <span>
#include <sstream>
#include <string>
#include <vector>

#include "lib/errors/errors.h"
#include "lib/testutil/testutil.h"

namespace wispen::devkit {
Status RunService(std::span<const std::string> args, std::istream& in, std::ostream& out);
Status RunJob(std::span<const std::string> args, std::istream& in, std::ostream& out);
namespace {

namespace fs = std::filesystem;

class DevkitService : public testutil::TempHomeTest {
 protected:
  Result<std::string> Run(bool job, std::vector<std::string> args) {
    std::istringstream in;
    std::ostringstream out;
    Status s = job ? RunJob(args, in, out) : RunService(args, in, out);
    if (!s) return s.error();
    return out.str();
  }
};

TEST_F(DevkitService, BogusKindFailsAndCreatesNothing) {
  auto got = Run(false, {"status", "--kind", " bogus", "--user"});
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(),
            "unsupported service kind \" bogus\"; want auto, launchd, systemd, windows-service, or "
            "none");
  EXPECT_TRUE(fs::is_empty(Home()));
}

TEST_F(DevkitService, ServiceAndJobOperations) {
  fs::path root = TempDir() / "root";
  auto status = Run(false, {"status", "--kind", "systemd", "--system", "--systemd-init", "no"});
  ASSERT_TRUE(status);
  EXPECT_EQ(*status,
            "{\"label\":\"wispen-collector.service\",\"loaded\":false,\"running\":false,"
            "\"message\":\"systemd is not PID 1 on this host, so the collector cannot run as a "
            "systemd service\",\"kind\":\"systemd\"}\n");
  auto path = Run(false, {"unit-path", "--kind", "launchd", "--system", "--root", root.string()});
  ASSERT_TRUE(path);
  EXPECT_EQ(*path, (root / "Library/LaunchDaemons/com.wispen.endpoint.collector.plist").string() + "\n");
  auto log = Run(false, {"collector-log", "--kind", "none", "--user"});
  ASSERT_TRUE(log);
  EXPECT_EQ(*log, "{\"path\":\"" + (UserBaseDir() / "collector.out").string() + "\"}\n");
  auto linger = Run(false, {"linger", "--kind", "systemd", "--system"});
  ASSERT_TRUE(linger);
  EXPECT_EQ(*linger, "{\"applicable\":false,\"enabled\":false,\"detail\":\"\",\"remediation\":\"\"}\n");
  auto written = Run(true, {"inventory", "write-unit", "--kind", "launchd", "--system", "--platform",
                            "darwin", "--root", root.string(), "--program", "/usr/bin/wispen",
                            "--env", "A=1"});
  ASSERT_TRUE(written) << written.error().Message();
  std::string plist = (root / "Library/LaunchDaemons/com.wispen.endpoint.inventory.plist").string();
  EXPECT_EQ(*written, plist + "\n");
  EXPECT_TRUE(fs::exists(plist));
  auto paths = Run(true, {"session-sync", "unit-paths", "--kind", "systemd", "--system", "--root",
                          root.string()});
  ASSERT_TRUE(paths);
  EXPECT_EQ(*paths, (root / "etc/systemd/system/wispen-session-sync.timer").string() + "\n" +
                        (root / "etc/systemd/system/wispen-session-sync.service").string() + "\n");
  ASSERT_TRUE(Run(true, {"inventory", "remove-units", "--kind", "launchd", "--system", "--root",
                         root.string()}));
  EXPECT_FALSE(fs::exists(plist));
  auto updater = Run(true, {"updater", "write-unit", "--kind", "none", "--system"});
  ASSERT_FALSE(updater);
  EXPECT_TRUE(updater.error().Message().starts_with("the scheduled updater needs launchd or systemd"));
  EXPECT_FALSE(Run(false, {"status", "--kind", "none"}));
}

}  // namespace
}  // namespace wispen::devkit
