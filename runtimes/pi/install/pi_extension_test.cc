// Pi's extension folders and its install, status and refusals.
#include "runtimes/pi/install/pi.h"

#include <gtest/gtest.h>

#include <string>

#include "internal/endpoint/hooks/plugin_test.h"

namespace wispen::endpoint::hooks {
namespace {

using namespace testing;  // NOLINT: test helpers

class PiExtensionTest : public PluginFileTest {};

TEST_F(PiExtensionTest, PiInstallStatusAndRefusals) {
  const fs::path agent = TempDir() / "pi";
  SetEnv("PI_CODING_AGENT_DIR", agent.string());
  const fs::path file = agent / "extensions" / "wispen.ts";
  const std::string log = (UserBaseDir() / "logs" / "runtime.jsonl").string();
  const std::string config = (UserBaseDir() / "config.json").string();

  auto status = InstallPi("user", "", true);
  ASSERT_TRUE(status) << status.error().Message();
  EXPECT_EQ(EncodeHookFileStatus(*status, kPiPathKey),
            "{\"installed\":true,\"binary_path\":" + Q(Handler().string()) +
                ",\"extension_path\":" + Q(file.string()) +
                ",\"message\":\"Pi endpoint hooks installed\"}");
  EXPECT_EQ(Mode(file), 0644u);
  EXPECT_EQ(FirstLine(file), "// wispen-managed-pi-extension:v1");
  const std::string text = testutil::ReadFileOrDie(file);
  const std::string argv = "[" + Q(Handler().string()) + ",\"--platform\",\"pi\",\"--log\"," +
                           Q(log) + ",\"--config\"," + Q(config) + ",\"pi-event\"]";
  EXPECT_NE(text.find(argv), std::string::npos) << text.substr(0, 800);
  EXPECT_EQ(text.find("__WISPEN_"), std::string::npos);
  EXPECT_TRUE(PiHookStatus("user", "", true).installed);

  // A file of the system's own that names another handler.
  std::string other = text;
  other.replace(other.find(Handler().string()), Handler().string().size(), "/elsewhere/hooks");
  testutil::WriteFileOrDie(file, other);
  PiStatus stale = PiHookStatus("user", "", true);
  EXPECT_FALSE(stale.installed);
  EXPECT_EQ(stale.message, "Pi extension at " + file.string() +
                               " does not reference the active Wispen hook binary");

  // The handler deleted: the intact file is reported, not trusted.
  ASSERT_TRUE(InstallPi("user", "", true));
  fs::remove(Handler());
  PiStatus missing = PiHookStatus("user", "", true);
  EXPECT_FALSE(missing.installed);
  EXPECT_EQ(missing.binary_path, Handler().string());
  EXPECT_EQ(missing.path, file.string());
  EXPECT_EQ(missing.message, "Pi extension is installed, but Wispen hook binary is missing at " +
                                 Handler().string());

  // Uninstall removes the own file and leaves the folder.
  auto removed = UninstallPi("user", "", true);
  ASSERT_TRUE(removed) << removed.error().Message();
  EXPECT_EQ(removed->message, "Pi endpoint hooks removed");
  EXPECT_FALSE(fs::exists(file));
  EXPECT_TRUE(fs::is_directory(file.parent_path()));

  // A file without the marker is never overwritten or removed.
  const std::string foreign = "// my own extension\nexport default () => {};\n";
  testutil::WriteFileOrDie(file, foreign);
  auto refused = InstallPi("user", "", true);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(),
            "refusing to overwrite unmanaged Pi extension at " + file.string());
  auto absent = UninstallPi("user", "", true);
  ASSERT_TRUE(absent);
  EXPECT_EQ(absent->message, "Pi endpoint hooks were not present");
  EXPECT_FALSE(absent->installed);
  EXPECT_EQ(testutil::ReadFileOrDie(file), foreign);
  EXPECT_FALSE(PiHookStatus("user", "", true).installed);

  // A handler path with "&" is written escaped and still counts as named.
  const fs::path amp_home = TempDir() / "a&b";
  fs::create_directories(amp_home);
  SetEnv("HOME", amp_home.string());
  SetEnv("PI_CODING_AGENT_DIR", (TempDir() / "pi2").string());
  auto escaped = InstallPi("user", "", true);
  ASSERT_TRUE(escaped) << escaped.error().Message();
  EXPECT_TRUE(escaped->installed) << escaped->message;
  EXPECT_NE(testutil::ReadFileOrDie(escaped->path).find("a\\u0026b/.wispen/endpoint/hooks"),
            std::string::npos);
  EXPECT_TRUE(PiHookStatus("user", "", true).installed);
}

// The folder of each level: the variables Pi reads, the project's
// folder, the levels it refuses; without a home, what still resolves.
TEST_F(PiExtensionTest, FoldersPerLevel) {
  const std::string home = Home().string();
  const FolderCase cases[] = {
      {"pi default", PiExtensionPath, "user", {}, home + "/.pi/agent/extensions/wispen.ts"},
      {"pi variable", PiExtensionPath, "user", {{"PI_CODING_AGENT_DIR", "~/p"}},
       home + "/p/extensions/wispen.ts"},
      {"pi project", PiExtensionPath, "project", {}, ".pi/extensions/wispen.ts"},
  };
  ExpectFolders(cases, {"PI_CODING_AGENT_DIR"});

  ExpectNoHome(PiExtensionPathForHome(""), "resolve the Pi extension path: home directory is empty");
}

}  // namespace
}  // namespace wispen::endpoint::hooks
