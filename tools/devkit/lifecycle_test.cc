#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <span>
#include <sstream>
#include <string>
#include <vector>

#include "lib/errors/errors.h"
#include "lib/testutil/testutil.h"

namespace wispen::devkit {
Status RunLifecycle(std::span<const std::string> args, std::istream& in, std::ostream& out);
namespace {

namespace fs = std::filesystem;

class DevkitLifecycle : public testutil::TempHomeTest {
 protected:
  Result<std::string> Run(std::vector<std::string> args, const std::string& input) {
    std::istringstream in(input);
    std::ostringstream out;
    Status s = RunLifecycle(args, in, out);
    if (!s) return s.error();
    return out.str();
  }
};

TEST_F(DevkitLifecycle, InstallPrintsTheResultLine) {
  const std::string options = std::string(R"({"user_mode": true, "harnesses": [], "collector_path": ")") +
                              WISPEN_FAKE_OTELCOL +
                              R"(", "service_kind": "systemd", "start": false, "session_sync": false,
                                  "otlp_forward": {"endpoint": "https://otlp.example.test:4317",
                                                   "header_names": ["authorization"],
                                                   "headers": {"authorization": "Bearer t"}}})";
  auto got = Run({"install", "--systemd-init", "no"}, options);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(),
            "--service=systemd is not usable here: systemd is not PID 1 on this host, so the "
            "collector cannot run as a systemd service");
  EXPECT_FALSE(fs::exists(UserBaseDir()));

  std::string none = options;
  none.replace(none.find("systemd"), 7, "none");
  got = Run({"install"}, none);
  ASSERT_TRUE(got) << got.error().Message();
  const fs::path base = UserBaseDir();
  EXPECT_TRUE(got->starts_with("{\"config_path\":\"" + (base / "config.json").string() +
                               "\",\"collector_config_path\":\"" + (base / "otelcol.yaml").string() +
                               "\",\"unit_path\":\""))
      << *got;
  EXPECT_NE(got->find("\"manifest_path\":\"" + (base / "install-manifest.json").string() + "\""),
            std::string::npos);
  EXPECT_NE(got->find("\"inventory_job_problem\":\""), std::string::npos);
  EXPECT_EQ(got->find("\"harness_configs\""), std::string::npos) << "empty members are left out";
  EXPECT_EQ(got->find("\"managed_forwarder\""), std::string::npos);
  EXPECT_EQ(got->back(), '\n');
  EXPECT_EQ(testutil::ReadFileOrDie(base / "otlp-forward-headers.json").find("Bearer t") ==
                std::string::npos,
            false);

  auto bad = Run({"install"}, "{\"user_mode\": \"yes\"}");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().Message().starts_with("decode the install options: ")) << bad.error().Message();
}

// An ordinary user asking for a system install is refused before anything
// is written or any port is tested.
TEST(DevkitLifecycleAsUser, SystemInstallNeedsElevation) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user with setpriv";
  char tmpl[] = "/tmp/wispen-lifecycle-user-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const fs::path root = tmpl;
  ASSERT_EQ(::chmod(root.c_str(), 0777), 0);
  testutil::WriteFileOrDie(root / "options.json",
                           R"({"user_mode": false, "service_kind": "none", "start": true})");
  ASSERT_EQ(::chmod((root / "options.json").c_str(), 0644), 0);
  const std::string line =
      "setpriv --reuid=65534 --regid=65534 --clear-groups env -i PATH=/usr/bin:/bin HOME=" +
      (root / "home").string() + " ProgramData=" + (root / "pd").string() + " '" +
      std::string(WISPEN_BINARY_DIR) + "/tools/wispen-devkit' lifecycle install <'" +
      (root / "options.json").string() + "' >'" + (root / "out").string() + "' 2>'" +
      (root / "err").string() + "'";
  int status = std::system(line.c_str());
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status;
  EXPECT_EQ(testutil::ReadFileOrDie(root / "err"),
            "wispen-devkit lifecycle: system install needs elevated privileges; run this as root "
            "(for example with sudo), or omit --system for the default user install\n");
  EXPECT_EQ(testutil::ReadFileOrDie(root / "out"), "");
  EXPECT_FALSE(fs::exists(root / "pd"));
  std::error_code ec;
  fs::remove_all(root, ec);
}

}  // namespace
}  // namespace wispen::devkit
