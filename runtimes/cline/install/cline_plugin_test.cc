// Cline's plug-in install, status and removal.
#include "runtimes/cline/install/cline.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/endpoint/hooks/plugin_test.h"

namespace wispen::endpoint::hooks {
namespace {

using namespace testing;  // NOLINT: test helpers

class ClinePluginTest : public PluginFileTest {};

TEST_F(ClinePluginTest, ClineInstallRefusalAndMissingHandler) {
  SetEnv("CLINE_DIR", (TempDir() / "cl").string());
  const fs::path file = TempDir() / "cl" / "plugins" / "wispen.ts";
  auto installed = InstallCline("user", "", true);
  ASSERT_TRUE(installed) << installed.error().Message();
  EXPECT_TRUE(installed->installed);
  EXPECT_EQ(installed->plugin_path, file.string());
  EXPECT_EQ(Mode(file), 0644u);
  EXPECT_EQ(FirstLine(file), "// wispen-managed-cline-plugin:v1");
  const std::string text = testutil::ReadFileOrDie(file);
  EXPECT_TRUE(Has(text, "[" + Q(Handler().string()) + ",\"--platform\",\"cline\",\"--log\"," +
                            Q((UserBaseDir() / "logs" / "runtime.jsonl").string()) +
                            ",\"--config\"," + Q((UserBaseDir() / "config.json").string()) +
                            ",\"cline-event\"]"));
  EXPECT_FALSE(Has(text, "__WISPEN_"));
  EXPECT_EQ(EncodePluginStatus(ClineHookStatus("user", "", true)),
            "{\"installed\":true,\"binary_path\":" + Q(Handler().string()) + ",\"plugin_path\":" +
                Q(file.string()) + ",\"message\":\"Cline endpoint hooks are installed\"}");

  fs::remove(Handler());
  ClineStatus missing = ClineHookStatus("user", "", true);
  EXPECT_FALSE(missing.installed);
  EXPECT_EQ(missing.message, "Cline plugin is installed, but Wispen hook binary is missing at " +
                                 Handler().string());

  // A foreign file is neither overwritten nor removed.
  testutil::WriteFileOrDie(file, "export default {};\n");
  auto refused = InstallCline("user", "", true);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(),
            "refusing to overwrite unmanaged Cline plugin at " + file.string());
  auto removed = UninstallCline("user", "", true);
  ASSERT_TRUE(removed);
  EXPECT_EQ(removed->message, "Cline endpoint hooks were not present");
  EXPECT_EQ(testutil::ReadFileOrDie(file), "export default {};\n");

  EXPECT_EQ(ClinePluginPath("project")->string(), ".cline/plugins/wispen.ts");
  EXPECT_EQ(ClinePluginPath("team").error().Message(), "unknown hook level \"team\"");
}

}  // namespace
}  // namespace wispen::endpoint::hooks
