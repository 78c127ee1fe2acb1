// Hook target selection and the uniform hook status rows, with the status
// operations replaced by fakes.
#include "cmd/endpoint/hooks/targets.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "cmd/endpoint/hooks/hooks.h"
#include "lib/testutil/testutil.h"

namespace wispen::cmd {
namespace {

using Strings = std::vector<std::string>;

class HookStatusTest : public testutil::TempHomeTest {};

TEST_F(HookStatusTest, Targets) {
  const Strings project = {"cursor",    "codex",         "vscode",      "factory",  "opencode",
                           "kilo",      "openhands",     "kiro",        "goose",    "cortex",
                           "auggie",    "cline",         "pi",          "omp",      "prime",
                           "omo",       "amp",           "openclaw",    "grok",     "qwen",
                           "devin-cli", "devin-desktop", "antigravity", "copilot"};
  struct Case {
    bool all;
    std::string list, level;
    Strings want;
    std::string error = {};
  };
  const Case cases[] = {
      {true, "claude", "project", project},
      {true, "", "PROJECT", {}},  // 31: checked by size below
      {false, " Cursor,codex , cursor,CODEX,devin_cli", "user", {"cursor", "codex", "devin-cli"}},
      {false, "claude,, ", "user", {"claude"}},
      {false, "", "user", {}},
      {false, "cursor, Nope ", "user", {}, "unsupported hook harness \"Nope\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.list + "/" + c.level);
    auto got = hookTargets(c.all, c.list, c.level);
    if (!c.error.empty()) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().Message(), c.error);
      continue;
    }
    ASSERT_TRUE(got) << got.error().Message();
    if (c.all && c.level != "project") {
      EXPECT_EQ(got->size(), 31u);
      EXPECT_EQ(got->front(), "cursor");
      EXPECT_EQ(got->back(), "copilot");
    } else {
      EXPECT_EQ(*got, c.want);
    }
  }
  EXPECT_EQ(project.size(), 24u);

  // The inventory's hook view names every target when no list is given.
  auto inv = inventoryHookTargets(false, true, "  ", "project");
  ASSERT_TRUE(inv);
  EXPECT_EQ(*inv, project);
  inv = inventoryHookTargets(false, true, "claude,codex,cursor", "user");
  ASSERT_TRUE(inv);
  EXPECT_EQ(*inv, (Strings{"claude", "codex", "cursor"}));
  inv = inventoryHookTargets(false, false, "", "user");
  ASSERT_TRUE(inv);
  EXPECT_TRUE(inv->empty());
}

// What each row reads its path from, and the record a fake operation answers.
struct Row {
  std::string target;
  std::string path_key;
};
const Row kRows[] = {
    {"cursor", "hooks_json_path"}, {"codex", "hooks_path"},        {"vscode", "hooks_path"},
    {"factory", "settings_path"},  {"opencode", "plugin_path"},    {"kilo", "plugin_path"},
    {"openhands", "hooks_path"},   {"kiro", "hooks_path"},         {"goose", "hooks_path"},
    {"kimi", "hooks_path"},        {"cortex", "hooks_path"},       {"auggie", "settings_path"},
    {"vibe", "hooks_path"},        {"junie", "config_path"},       {"crush", "config_path"},
    {"dsh", "hooks_path"},         {"cline", "plugin_path"},       {"pi", "extension_path"},
    {"omp", "extension_path"},     {"prime", "extension_path"},    {"omo", "extension_path"},
    {"amp", "plugin_path"},        {"openclaw", "plugin_path"},    {"grok", "hooks_path"},
    {"qwen", "settings_path"},     {"muse", "hooks_path"},         {"hermes", "config_path"},
    {"devin-cli", "config_path"},  {"devin-desktop", "config_path"},
    {"antigravity", "config_path"}, {"claude", "settings_path"},
};

TEST_F(HookStatusTest, EveryRowReadsItsRecord) {
  std::vector<std::string> calls;
  // Every record carries both a decoy path and its own path member; the row
  // must pick its own. Odd rows are installed.
  std::map<std::string, bool> installed;
  for (size_t i = 0; i < std::size(kRows); ++i) installed[kRows[i].target] = i % 2 == 1;
  testutil::Override fake{
      hookStatusRecord,
      [&](const std::string& target, const std::string& level, const std::string& log_path,
          bool user_mode) -> std::string {
        calls.push_back(target + "|" + level + "|" + log_path + "|" + (user_mode ? "u" : "s"));
        std::string key;
        for (const Row& r : kRows) {
          if (r.target == target) key = r.path_key;
        }
        std::string decoy = key == "hooks_path" ? "config_path" : "hooks_path";
        return "{\"installed\":" + std::string(installed[target] ? "true" : "false") + ",\"" +
               decoy + "\":\"/decoy\",\"" + key + "\":\"/p/" + target +
               "\",\"message\":\"m " + target + "\"}";
      }};
  Strings targets;
  for (const Row& r : kRows) targets.push_back(r.target);
  runtimelog::config::Config cfg;
  cfg.log_path = "/l/r.jsonl";
  cfg.user_mode = false;
  hookStatusMap got = hookStatusesWithConfig(targets, cfg, "project");
  ASSERT_EQ(got.size(), 31u);
  ASSERT_EQ(calls.size(), 31u);
  EXPECT_EQ(calls.front(), "cursor|project|/l/r.jsonl|s");
  for (const Row& r : kRows) {
    SCOPED_TRACE(r.target);
    const hookTargetResult& row = got.at(r.target);
    EXPECT_EQ(row.Target, r.target);
    EXPECT_EQ(row.Installed, installed[r.target]);
    EXPECT_EQ(row.Status, installed[r.target] ? "configured" : "not_installed");
    EXPECT_EQ(row.Path, "/p/" + r.target);
    EXPECT_EQ(row.Message, "m " + r.target);
    ASSERT_TRUE(row.Raw.is_object());
    EXPECT_EQ(row.Raw.members().size(), 4u);
  }
}

TEST_F(HookStatusTest, SpecialWordsAndEncoding) {
  struct Case {
    std::string name;
    std::string target;
    std::string record;
    std::string status;
    bool installed;
  };
  const Case cases[] = {
      {"goose installed and disabled", "goose",
       R"({"installed":true,"disabled":true,"hooks_path":"/g","message":"goose endpoint hooks are installed"})",
       "disabled", true},
      {"goose installed and shadowed", "goose",
       R"({"installed":true,"shadowed_by":"/proj/plugin","message":"installed, but shadowed by project plugin"})",
       "shadowed", true},
      {"goose shadowed_by without the word", "goose",
       R"({"installed":true,"shadowed_by":"/proj/plugin","message":"installed"})", "configured",
       true},
      {"goose not installed but disabled", "goose",
       R"({"installed":false,"disabled":true,"message":"disabled in config"})", "not_installed",
       false},
      {"claude needs reinstall", "claude",
       R"({"installed":true,"needs_reinstall":true,"settings_path":"/c","message":"rerun"})",
       "needs_reinstall", true},
      {"antigravity needs reinstall, not installed", "antigravity",
       R"({"installed":false,"needs_reinstall":true,"message":"legacy"})", "needs_reinstall",
       false},
      {"cursor needs_reinstall has no special rule", "cursor",
       R"({"installed":true,"needs_reinstall":true})", "configured", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testutil::Override fake{hookStatusRecord,
                            [&](const std::string&, const std::string&, const std::string&,
                                bool) { return c.record; }};
    hookStatusMap got = hookStatusesWithConfig({c.target}, {}, "user");
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got.at(c.target).Status, c.status);
    EXPECT_EQ(got.at(c.target).Installed, c.installed);
  }

  // Serialised: sorted keys, no "installed" for a row that is not installed,
  // the raw record with its own keys in its own order.
  testutil::Override fake{
      hookStatusRecord,
      [](const std::string& target, const std::string&, const std::string&, bool) -> std::string {
        if (target == "kiro") return R"({"installed":true,"message":"ok","hooks_path":"/k"})";
        return R"({"message":"no","installed":false})";
      }};
  hookStatusMap got = hookStatusesWithConfig({"kiro", "cursor"}, {}, "user");
  EXPECT_EQ(EncodeHookStatusMap(got),
            R"({"cursor":{"target":"cursor","status":"not_installed","message":"no",)"
            R"("raw":{"message":"no","installed":false}},)"
            R"("kiro":{"target":"kiro","status":"configured","installed":true,"message":"ok",)"
            R"("path":"/k","raw":{"installed":true,"message":"ok","hooks_path":"/k"}}})");
}

TEST_F(HookStatusTest, ListsAreMadeCanonicalFirst) {
  std::vector<std::string> calls;
  testutil::Override fake{hookStatusRecord,
                          [&](const std::string& target, const std::string&, const std::string&,
                              bool) -> std::string {
                            calls.push_back(target);
                            return R"({"installed":false})";
                          }};
  hookStatusMap got =
      hookStatusesWithConfig({" Cursor", "cursor", "DEVIN_CLI", "devin-cli", ""}, {}, "user");
  EXPECT_EQ(calls, (Strings{"cursor", "devin-cli"}));
  EXPECT_EQ(got.size(), 2u);
  // A list that is not canonical gives nothing, and no error.
  calls.clear();
  EXPECT_TRUE(hookStatusesWithConfig({"cursor", "nope"}, {}, "user").empty());
  EXPECT_TRUE(calls.empty());
}

TEST_F(HookStatusTest, RealOperationsAnswerEveryTarget) {
  // Through the real status operations in an empty home: nothing installed,
  // every target answers, and the runtimes of the installer frame name their file.
  Strings all = {"claude"};
  auto targets = hookTargets(true, "", "user");
  ASSERT_TRUE(targets);
  all.insert(all.end(), targets->begin(), targets->end());
  runtimelog::config::Config cfg = loadConfigForMode(true, "");
  hookStatusMap got = hookStatusesWithConfig(all, cfg, "user");
  ASSERT_EQ(got.size(), 32u);
  for (const auto& [name, row] : got) {
    EXPECT_EQ(row.Status, "not_installed") << name;
    EXPECT_FALSE(row.Message.empty()) << name;
  }
  EXPECT_EQ(got.at("cursor").Path, (Home() / ".cursor" / "hooks.json").string());
  EXPECT_EQ(got.at("claude").Path, (Home() / ".claude" / "settings.json").string());
  EXPECT_EQ(got.at("copilot").Path,
            (Home() / ".copilot" / "hooks" / "wispen-copilot-cli.json").string());
}

TEST_F(HookStatusTest, ManagedExtensionsReportTheirOwnStatus) {
  SetEnv("PI_CODING_AGENT_DIR", (TempDir() / "pi").string());
  const std::string binary = (UserBaseDir() / "hooks" / "wispen-hooks").string();
  struct Case {
    std::string target, want;
  };
  const Case cases[] = {
      {"pi", "{\"installed\":false,\"binary_path\":\"" + binary + "\",\"extension_path\":\"" +
                 (TempDir() / "pi" / "extensions" / "wispen.ts").string() +
                 "\",\"message\":\"Pi endpoint hooks are not installed\"}"},
      {"amp", "{\"installed\":false,\"binary_path\":\"" + binary + "\",\"plugin_path\":\"" +
                  (Home() / ".config" / "amp" / "plugins" / "wispen.ts").string() +
                  "\",\"message\":\"Amp endpoint hooks are not installed\"}"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(defaultHookStatusRecord(c.target, "user", "", true), c.want);
  }
  for (const char* target : {"omo", "omp", "prime"}) {
    EXPECT_EQ(defaultHookStatusRecord(target, "user", "", true).find("not available"),
              std::string::npos)
        << target;
  }
}

TEST_F(HookStatusTest, HermesDshGooseAndMuseReportTheirOwnStatus) {
  SetEnv("HERMES_HOME", (TempDir() / "hermes").string());
  SetEnv("DSH_HOME", (TempDir() / "dsh").string());
  SetEnv("XDG_CONFIG_HOME", (TempDir() / "xdg").string());
  SetEnv("PATH", (TempDir() / "nobin").string());
  const std::string binary = (UserBaseDir() / "hooks" / "wispen-hooks").string();
  struct Case {
    std::string target, want;
  };
  const Case cases[] = {
      {"hermes", "{\"installed\":false,\"binary_path\":\"" + binary + "\",\"config_path\":\"" +
                     (TempDir() / "hermes" / "config.yaml").string() +
                     "\",\"message\":\"Hermes Agent endpoint hooks are not installed\"}"},
      {"muse", "{\"installed\":false,\"binary_path\":\"" + binary + "\",\"hooks_path\":\"" +
                   (TempDir() / "xdg" / "muse" / "wispen-endpoint-hooks.json").string() +
                   "\",\"settings_path\":\"" +
                   (TempDir() / "xdg" / "muse" / "settings.json").string() +
                   "\",\"message\":\"Muse Code endpoint hooks are not installed\"}"},
      {"goose", "{\"installed\":false,\"binary_path\":\"" + binary + "\",\"hooks_path\":\"" +
                    (Home() / ".agents" / "plugins" / "wispen-endpoint" / "hooks" / "hooks.json")
                        .string() +
                    "\",\"message\":\"goose endpoint hooks are not installed\"}"},
      {"dsh", "{\"installed\":false,\"active\":false,\"binary_path\":\"" + binary +
                  "\",\"hooks_path\":\"" +
                  (TempDir() / "dsh" / "wispen-endpoint-hooks.json").string() +
                  "\",\"patch_path\":\"" + (TempDir() / "dsh" / "cordis.patch.yml").string() +
                  "\",\"bridge\":{\"dsh_version_error\":\"dsh is not on PATH\",\"ready\":false},"
                  "\"message\":\"DeepSeek Harness endpoint hooks are not installed\"}"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(defaultHookStatusRecord(c.target, "user", "", true), c.want) << c.target;
  }
}

TEST_F(HookStatusTest, CrushKimiAndVibeReportTheirOwnStatus) {
  SetEnv("CRUSH_GLOBAL_CONFIG", (TempDir() / "cr").string());
  SetEnv("KIMI_CODE_HOME", (TempDir() / "km").string());
  SetEnv("VIBE_HOME", (TempDir() / "vb").string());
  const std::string binary = (UserBaseDir() / "hooks" / "wispen-hooks").string();
  struct Case {
    std::string target, want;
  };
  const Case cases[] = {
      {"crush", "{\"installed\":false,\"state\":\"absent\",\"binary_path\":\"" + binary +
                    "\",\"config_path\":\"" + (TempDir() / "cr" / "crush.json").string() +
                    "\",\"message\":\"Crush endpoint hooks are not installed\"}"},
      {"kimi", "{\"installed\":false,\"binary_path\":\"" + binary + "\",\"hooks_path\":\"" +
                   (TempDir() / "km" / "config.toml").string() +
                   "\",\"message\":\"Kimi Code endpoint hooks are not installed\"}"},
      {"vibe", "{\"installed\":false,\"binary_path\":\"" + binary + "\",\"hooks_path\":\"" +
                   (TempDir() / "vb" / "hooks.toml").string() +
                   "\",\"message\":\"Mistral Vibe endpoint hooks are not installed\"}"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(defaultHookStatusRecord(c.target, "user", "", true), c.want) << c.target;
  }
}

}  // namespace
}  // namespace wispen::cmd
