// OpenCode's plug-in install, status and removal.
#include "runtimes/opencode/install/opencode.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/endpoint/hooks/hookfiles_detail.h"
#include "internal/endpoint/hooks/plugin_test.h"
#include "runtimes/opencode/install/opencode_plugin_test.h"

namespace wispen::endpoint::hooks {
namespace {

using namespace testing;  // NOLINT: test helpers

class OpenCodePluginTest : public OpenCodePluginFileTest {};

TEST_F(OpenCodePluginTest, OpenCodeCopiesInLoadOrder) {
  const fs::path config = TempDir() / "oc";
  SetEnv("OPENCODE_CONFIG_DIR", config.string());
  ASSERT_TRUE(InstallOpenCode("user", "", true));
  ASSERT_TRUE(InstallOpenCode("project", "", true));
  const std::string config_copy = (config / "plugins" / "wispen.ts").string();
  const std::string project_copy = (Work() / ".opencode" / "plugins" / "wispen.ts").string();

  OpenCodeStatus user = OpenCodeHookStatus("user", "", true);
  EXPECT_TRUE(user.installed);
  EXPECT_EQ(user.ignored_plugin_paths, std::vector<std::string>{project_copy});
  EXPECT_EQ(user.message,
            "opencode endpoint hooks are installed; OpenCode never runs the other "
            "Wispen plugin copies at " +
                project_copy + ", because the one at " + config_copy +
                " loads first with the same plugin ID: remove them");

  OpenCodeStatus project = OpenCodeHookStatus("project", "", true);
  EXPECT_FALSE(project.installed);
  EXPECT_EQ(project.message, "OpenCode never runs the Wispen plugin at " +
                                 std::string(".opencode/plugins/wispen.ts") + ": the copy at " +
                                 config_copy +
                                 " loads first with the same plugin ID, and OpenCode runs only "
                                 "that one. Remove one of them.");

  // Only the project copy: it is the one that runs.
  ASSERT_TRUE(UninstallOpenCode("user", "", true));
  OpenCodeStatus alone = OpenCodeHookStatus("project", "", true);
  EXPECT_TRUE(alone.installed) << alone.message;
  EXPECT_TRUE(alone.ignored_plugin_paths.empty());

  // The machine-wide folder loads last; a foreign or non-script file is no copy.
  testutil::WriteFileOrDie(machine_ / "plugin" / "wispen.js", "// " + std::string(kOpenCodeMarker));
  testutil::WriteFileOrDie(machine_ / "plugin" / "notes.md", "// " + std::string(kOpenCodeMarker));
  testutil::WriteFileOrDie(machine_ / "plugins" / "other.ts", "export default {};");
  EXPECT_EQ(detail::opencodeLoadedPlugins(Home().string(), Work().string()),
            (std::vector<std::string>{project_copy, (machine_ / "plugin" / "wispen.js").string()}));
  // A working directory that is the config folder has no project folders.
  fs::create_directories(config / ".opencode");
  EXPECT_TRUE(detail::opencodeProjectDirs(config.string(), {config.string()}).empty());
}

TEST_F(OpenCodePluginTest, OpenCodeCommandLiteralAndQuotedHandler) {
  // A home with a single quote: the handler path is quoted for the shell and
  // then written as a JavaScript string.
  const fs::path home = TempDir() / "it's \"home\"";
  fs::create_directories(home);
  SetEnv("HOME", home.string());
  SetEnv("OPENCODE_CONFIG_DIR", (TempDir() / "oc").string());
  auto installed = InstallOpenCode("user", "", true);
  ASSERT_TRUE(installed) << installed.error().Message();
  EXPECT_TRUE(installed->installed) << installed->message;
  const std::string handler = (home / ".wispen" / "endpoint" / "hooks" / "wispen-hooks").string();
  EXPECT_EQ(installed->binary_path, handler);
  const std::string text = testutil::ReadFileOrDie(installed->plugin_path);
  const std::string key = "const wispenCommand = ";
  const size_t at = text.find(key);
  ASSERT_NE(at, std::string::npos);
  const std::string literal = text.substr(at + key.size(), text.find(";\n", at) - at - key.size());
  // The escapes used are those JSON shares with JavaScript.
  auto parsed = json::Parse(literal);
  ASSERT_TRUE(parsed) << literal;
  const std::string log = (home / ".wispen" / "endpoint" / "logs" / "runtime.jsonl").string();
  const std::string config = (home / ".wispen" / "endpoint" / "config.json").string();
  EXPECT_EQ(parsed->text(), detail::posixQuote(handler) + " --platform opencode --log " +
                                detail::posixQuote(log) + " --config " +
                                detail::posixQuote(config) + " opencode-event");
  EXPECT_EQ(detail::jsStringLiteral("a\"b\\c\nd\te\x01"), "\"a\\\"b\\\\c\\nd\\te\\u0001\"");
}

}  // namespace
}  // namespace wispen::endpoint::hooks
