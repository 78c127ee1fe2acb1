#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/embedded/embedded.h"
#include "internal/endpoint/hooks/extensions.h"
#include "internal/endpoint/hooks/hookfiles_detail.h"
#include "internal/endpoint/hooks/hookfiles_test.h"
#include "lib/textquote/textquote.h"
#include "runtimes/cline/install/cline.h"
#include "runtimes/kilo/install/kilo.h"
#include "runtimes/openclaw/install/openclaw.h"
#include "runtimes/opencode/install/opencode.h"

namespace wispen::endpoint::hooks {
namespace {

using namespace testing;  // NOLINT: test helpers

class PluginTest : public HookFileTest {
 protected:
  void SetUp() override {
    HookFileTest::SetUp();
    machine_ = TempDir() / "machine-opencode";
    opencodeMachineConfigDir = [this] { return machine_; };
  }
  void TearDown() override {
    opencodeMachineConfigDir = DefaultOpenCodeMachineConfigDir;
    embedded::detail::ResetHookBinary();
    HookFileTest::TearDown();
  }
  fs::path Handler() const { return UserBaseDir() / "hooks" / "wispen-hooks"; }
  static std::string FirstLine(const fs::path& p) {
    std::string text = testutil::ReadFileOrDie(p);
    return text.substr(0, text.find('\n'));
  }
  static bool Has(const std::string& text, const std::string& needle) {
    return text.find(needle) != std::string::npos;
  }
  fs::path machine_;
};

TEST_F(PluginTest, ClineInstallRefusalAndMissingHandler) {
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

TEST_F(PluginTest, KiloInstallRebrandsAndRemovesTheStaleDefaultCopy) {
  const fs::path dir = TempDir() / "k";
  SetEnv("KILO_CONFIG_DIR", dir.string() + "\n");
  const fs::path file = dir / "plugin" / "wispen.ts";
  // An own copy in the default folder, which Kilo would load as well.
  const fs::path stale = Home() / ".config" / "kilo" / "plugin" / "wispen.ts";
  testutil::WriteFileOrDie(stale, "// wispen-managed-kilo-plugin:v1\n");

  auto installed = InstallKilo("user", "", true);
  ASSERT_TRUE(installed) << installed.error().Message();
  EXPECT_TRUE(installed->installed);
  EXPECT_EQ(installed->plugin_path, file.string());
  EXPECT_EQ(installed->default_plugin_path, stale.string());
  EXPECT_EQ(installed->message,
            "Kilo Code endpoint hooks installed; removed the stale Wispen plugin at " +
                stale.string() +
                ", which Kilo would have loaded alongside the new one and reported every event "
                "twice");
  EXPECT_FALSE(fs::exists(stale));
  EXPECT_EQ(FirstLine(file), "// wispen-managed-kilo-plugin:v1");
  std::string text = testutil::ReadFileOrDie(file);
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  EXPECT_FALSE(Has(text, "opencode"));
  EXPECT_TRUE(Has(text, "--platform kilo"));
  EXPECT_TRUE(Has(text, " kilo-event\""));

  // A stale copy that reappears is reported by status and removed by
  // uninstall.
  testutil::WriteFileOrDie(stale, "// wispen-managed-kilo-plugin:v1\n");
  KiloStatus status = KiloHookStatus("user", "", true);
  EXPECT_TRUE(status.installed);
  EXPECT_EQ(status.default_plugin_path, stale.string());
  EXPECT_TRUE(Has(status.message, "; a stale Wispen plugin also sits at " + stale.string()));

  struct Pure {
    const char* value;
    bool installed;
  };
  for (const Pure& p : {Pure{"1", false}, Pure{"true", true}}) {
    SetEnv("KILO_PURE", p.value);
    KiloStatus s = KiloHookStatus("user", "", true);
    EXPECT_EQ(s.installed, p.installed) << p.value;
    if (!p.installed) {
      EXPECT_EQ(s.message,
                "Kilo plugin is installed, but KILO_PURE=1 disables all external plugins, so "
                "Kilo will not load it");
    }
  }
  SetEnv("KILO_PURE", std::nullopt);

  auto removed = UninstallKilo("user", "", true);
  ASSERT_TRUE(removed);
  EXPECT_EQ(
      removed->message,
      "Kilo Code endpoint hooks removed; also removed the Wispen plugin at " + stale.string());
  EXPECT_FALSE(fs::exists(file));
  EXPECT_FALSE(fs::exists(stale));
}

TEST_F(PluginTest, KiloConfigDirThroughALinkToTheDefaultFindsNoStaleCopy) {
  const fs::path default_dir = Home() / ".config" / "kilo";
  fs::create_directories(default_dir);
  fs::create_directory_symlink(default_dir, TempDir() / "kilo-link");
  SetEnv("KILO_CONFIG_DIR", (TempDir() / "kilo-link").string());
  auto installed = InstallKilo("user", "", true);
  ASSERT_TRUE(installed) << installed.error().Message();
  EXPECT_EQ(installed->default_plugin_path, "");
  EXPECT_EQ(installed->message, "Kilo Code endpoint hooks installed");
  EXPECT_TRUE(fs::exists(default_dir / "plugin" / "wispen.ts"));
  EXPECT_TRUE(KiloHookStatus("user", "", true).installed);
}

TEST_F(PluginTest, KiloRendererNamesTheTextItCannotRebrand) {
  const std::string templ = ExtensionTemplate("opencode");
  ASSERT_TRUE(renderKiloPluginTemplate(templ, "/h", "", ""));
  const std::vector<std::string> texts = {
      "// Wispen endpoint telemetry plugin for opencode.",
      "Symbol(\"wispen.opencode.cleanupSession\")",
      "WISPEN_OPENCODE_DEBUG",
      "service: \"wispen-opencode-plugin\"",
      "opencode: ctx?.app?.version,",
  };
  for (const std::string& t : texts) {
    std::string broken = templ;
    const size_t at = broken.find(t);
    ASSERT_NE(at, std::string::npos) << t;
    broken.erase(at, t.size());
    auto r = renderKiloPluginTemplate(broken, "/h", "", "");
    ASSERT_FALSE(r) << t;
    EXPECT_EQ(r.error().Message(),
              "kilo plugin template is missing the " + textquote::Quote(t) + " text to rebrand");
  }
  // A template that still names the runtime after rebranding is refused.
  auto left = renderKiloPluginTemplate(templ + "// OpenCode\n", "/h", "", "");
  ASSERT_FALSE(left);
  EXPECT_EQ(left.error().Message(),
            "kilo plugin template still mentions opencode after rebranding");
  // A handler path that happens to name it is not the template's doing.
  EXPECT_TRUE(renderKiloPluginTemplate(templ, "/home/opencode/hooks", "", ""));
}

TEST_F(PluginTest, OpenCodeCopiesInLoadOrder) {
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

TEST_F(PluginTest, OpenCodeCommandLiteralAndQuotedHandler) {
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

TEST_F(PluginTest, OpenClawFolderStatusAndRemoval) {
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
