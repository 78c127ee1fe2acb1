// OpenClaw Gateway's plug-in install, status and removal.
#include "runtimes/openclaw/install/openclaw.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/endpoint/hooks/plugin_test.h"

namespace wispen::endpoint::hooks {
namespace {

using namespace testing;  // NOLINT: test helpers

class OpenClawPluginTest : public PluginFileTest {};

TEST_F(OpenClawPluginTest, OpenClawFolderStatusAndRemoval) {
  const fs::path state = TempDir() / "oc";
  SetEnv("OPENCLAW_STATE_DIR", " " + state.string() + " ");
  const fs::path dir = state / "extensions" / "wispen-endpoint";
  auto installed = InstallOpenClaw("user", "", true);
  ASSERT_TRUE(installed) << installed.error().Message();
  EXPECT_TRUE(installed->installed);
  EXPECT_EQ(installed->plugin_path, dir.string());
  EXPECT_EQ(installed->message, "OpenClaw Gateway endpoint hooks installed");
  EXPECT_EQ(testutil::ReadFileOrDie(dir / "package.json"),
            "{\n"
            "  \"name\": \"@wispen/openclaw-wispen-endpoint\",\n"
            "  \"version\": \"1.0.0\",\n"
            "  \"private\": true,\n"
            "  \"description\": \"Wispen endpoint telemetry plugin for OpenClaw Gateway\",\n"
            "  \"type\": \"module\",\n"
            "  \"openclaw\": {\n"
            "    \"extensions\": [\"./wispen.js\"],\n"
            "    \"runtimeExtensions\": [\"./wispen.js\"]\n"
            "  }\n"
            "}\n");
  EXPECT_EQ(testutil::ReadFileOrDie(dir / "openclaw.plugin.json"),
            "{\n"
            "  \"id\": \"wispen-endpoint\",\n"
            "  \"name\": \"Wispen Endpoint Telemetry\",\n"
            "  \"description\": \"Records OpenClaw agent activity to the local Wispen endpoint "
            "log.\",\n"
            "  \"categories\": [\"other\"],\n"
            "  \"activation\": { \"onStartup\": true },\n"
            "  \"configSchema\": { \"type\": \"object\", \"additionalProperties\": false }\n"
            "}\n");
  EXPECT_EQ(FirstLine(dir / "wispen.js"), "// wispen-managed-openclaw-plugin:v1");
  EXPECT_TRUE(Has(testutil::ReadFileOrDie(dir / "wispen.js"), ",\"openclaw-event\"]"));
  EXPECT_EQ(Mode(dir / "package.json"), 0644u);

  // Advice from the gateway configuration.
  const fs::path cfg = state / "openclaw.json";
  const std::string access =
      "Add plugins.entries.wispen-endpoint.hooks.allowConversationAccess = true to " +
      cfg.string() +
      " to collect prompts, turn ends, token usage and agent messages; everything else is "
      "collected without it.";
  const std::string allow = "Add \"wispen-endpoint\" to plugins.allow in " + cfg.string() +
                            "; your config uses an allowlist, so the plugin will not load until "
                            "it is named there.";
  // OpenClaw warns on every run while its allowlist is empty or missing.
  const std::string open = "Add \"wispen-endpoint\" to plugins.allow in " + cfg.string() +
                           "; OpenClaw warns on every run while its plugin allowlist is empty, "
                           "and naming the plugin there trusts it explicitly.";
  struct Advice {
    const char* name;
    std::string config;
    std::vector<std::string> want;
  };
  const Advice cases[] = {
      {"allowlist without the plug-in", R"({"plugins":{"allow":["x"]}})", {access, allow}},
      {"access granted, no allowlist",
       R"({"plugins":{"entries":{"wispen-endpoint":{"hooks":{"allowConversationAccess":true}}}}})",
       {open}},
      {"empty allowlist", R"({"plugins":{"allow":[]}})", {access, open}},
      {"no plugins section", R"({"models":{}})", {access, open}},
      {"access granted and named",
       R"({"plugins":{"allow":["wispen-endpoint"],"entries":{"wispen-endpoint":{"hooks":{"allowConversationAccess":true}}}}})",
       {}},
      {"named in the allowlist", R"({"plugins":{"allow":["wispen-endpoint"]}})", {access}},
      {"comments are not JSON", "// gateway\n{\"plugins\":{\"allow\":[\"x\"]}}", {}},
      {"no file", "", {}},
  };
  for (const Advice& c : cases) {
    fs::remove(cfg);
    if (!c.config.empty()) testutil::WriteFileOrDie(cfg, c.config);
    OpenClawStatus s = OpenClawHookStatus("user", "", true);
    EXPECT_TRUE(s.installed) << c.name;
    EXPECT_EQ(s.config_advice, c.want) << c.name;
    EXPECT_EQ(s.plugin_path, dir.string()) << c.name;
  }

  fs::remove(dir / "openclaw.plugin.json");
  OpenClawStatus broken = OpenClawHookStatus("user", "", true);
  EXPECT_FALSE(broken.installed);
  EXPECT_EQ(broken.plugin_path, dir.string());
  EXPECT_EQ(broken.message, "OpenClaw plugin at " + dir.string() +
                                " is missing openclaw.plugin.json, so OpenClaw will not load it");
  EXPECT_TRUE(broken.config_advice.empty());

  // A file of the user's keeps the folder; the plug-in is still removed.
  testutil::WriteFileOrDie(dir / "notes.txt", "mine");
  auto removed = UninstallOpenClaw("user", "", true);
  ASSERT_TRUE(removed);
  EXPECT_EQ(removed->message, "OpenClaw Gateway endpoint hooks removed");
  EXPECT_EQ(removed->plugin_path, dir.string());
  EXPECT_FALSE(fs::exists(dir / "wispen.js"));
  EXPECT_FALSE(fs::exists(dir / "package.json"));
  EXPECT_TRUE(fs::exists(dir / "notes.txt"));

  // A foreign entry is refused.
  testutil::WriteFileOrDie(dir / "wispen.js", "export default {};");
  auto refused = InstallOpenClaw("user", "", true);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(),
            "refusing to overwrite unmanaged OpenClaw plugin at " + (dir / "wispen.js").string());
}

}  // namespace
}  // namespace wispen::endpoint::hooks
