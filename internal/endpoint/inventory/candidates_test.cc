#include <algorithm>
#include <chrono>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "internal/endpoint/inventory/inventory.h"
#include "internal/endpoint/inventory/inventory_detail.h"
#include "internal/endpoint/inventory/inventory_fixture_test.h"

namespace wispen::endpoint::inventory {
namespace {

using detail::candidate;

std::vector<std::string> Describe(const std::vector<candidate>& rows, const std::string& runtime) {
  std::vector<std::string> out;
  for (const candidate& c : rows) {
    if (c.runtime == runtime) {
      out.push_back(c.scope + " " + c.path + " " + c.format + " " + c.kind +
                    (c.volatile_ ? " volatile" : ""));
    }
  }
  return out;
}

TEST_F(InventoryTest, CandidateRowsWithLocationVariables) {
  const std::string h = H(), w = W();
  const std::string t = TempDir().string();
  std::filesystem::create_directories(TempDir() / "codex");
  struct Case {
    std::string runtime;
    std::map<std::string, std::string> env;
    std::vector<std::string> want;
  };
  const std::string managed =
      "managed /Library/Application Support/ClaudeCode/managed-settings.json json managed_config";
  const Case cases[] = {
      {"claude_code", {},
       {"user " + h + "/.claude.json json native_config volatile",
        "user " + h + "/.claude/settings.json json native_config",
        "project " + w + "/.claude/settings.json json native_config", managed}},
      {"claude_code", {{"CLAUDE_CONFIG_DIR", t + "/cc"}},
       {"user " + t + "/cc/.claude.json json native_config volatile",
        "user " + t + "/cc/settings.json json native_config",
        "project " + w + "/.claude/settings.json json native_config", managed}},
      {"codex_cli", {},
       {"user " + h + "/.codex/config.toml toml native_config",
        "user " + h + "/.codex/hooks.json json hook_config",
        "project " + w + "/.codex/config.toml toml native_config",
        "project " + w + "/.codex/hooks.json json hook_config"}},
      {"codex_cli", {{"CODEX_HOME", t + "/codex"}},
       {"user " + t + "/codex/config.toml toml native_config",
        "user " + t + "/codex/hooks.json json hook_config",
        "project " + w + "/.codex/config.toml toml native_config",
        "project " + w + "/.codex/hooks.json json hook_config"}},
      {"codex_cli", {{"CODEX_HOME", t + "/nosuch"}},
       {"project " + w + "/.codex/config.toml toml native_config",
        "project " + w + "/.codex/hooks.json json hook_config"}},
      {"gemini_cli", {{"GEMINI_CLI_HOME", t + "/g"}},
       {"user " + t + "/g/.gemini/settings.json json native_config"}},
      {"vscode", {{"XDG_CONFIG_HOME", t + "/xdg"}},
       {"user " + t + "/xdg/Code/User/settings.json json native_config",
        "project " + w + "/.vscode/settings.json json native_config",
        "user " + h + "/.copilot/hooks/wispen.json json hook_config",
        "project " + w + "/.github/hooks/wispen.json json hook_config"}},
      {"vscode", {{"XDG_CONFIG_HOME", "rel"}},
       {"user " + h + "/.config/Code/User/settings.json json native_config",
        "project " + w + "/.vscode/settings.json json native_config",
        "user " + h + "/.copilot/hooks/wispen.json json hook_config",
        "project " + w + "/.github/hooks/wispen.json json hook_config"}},
      {"factory", {{"SHELL", "/bin/zsh"}},
       {"user " + h + "/.zshrc metadata_only profile",
        "user " + h + "/.factory/settings.json json hook_config",
        "project " + w + "/.factory/settings.json json hook_config"}},
      {"copilot_cli", {{"SHELL", "/bin/zsh"}}, {"user " + h + "/.zshrc metadata_only profile"}},
      {"copilot_cli", {{"SHELL", "/usr/bin/bash"}},
       {"user " + h + "/.bash_profile metadata_only profile"}},
      {"copilot_cli", {}, {"user " + h + "/.profile metadata_only profile"}},
      {"opencode", {{"OPENCODE_CONFIG_DIR", t + "/oc"}},
       {"user " + t + "/oc/plugins/wispen.ts metadata_only plugin",
        "project " + w + "/.opencode/plugins/wispen.ts metadata_only plugin"}},
      {"kilo_code", {},
       {"user " + h + "/.config/kilo/plugin/wispen.ts metadata_only plugin",
        "project " + w + "/.kilo/plugin/wispen.ts metadata_only plugin"}},
      {"cline", {{"CLINE_DIR", t + "/cl"}},
       {"user " + t + "/cl/plugins/wispen.ts metadata_only plugin",
        "project " + w + "/.cline/plugins/wispen.ts metadata_only plugin"}},
      {"pi_cli", {{"PI_CODING_AGENT_DIR", "~/pi"}},
       {"user " + h + "/pi/extensions/wispen.ts metadata_only plugin",
        "project " + w + "/.pi/extensions/wispen.ts metadata_only plugin"}},
      {"omp", {{"OMP_PROFILE", "work"}},
       {"user " + h + "/.omp/profiles/work/agent/extensions/wispen.ts metadata_only plugin",
        "project " + w + "/.omp/extensions/wispen.ts metadata_only plugin"}},
      {"openclaw_gateway", {},
       {"user " + h + "/.openclaw/extensions/wispen-endpoint/wispen.js metadata_only plugin",
        "project " + w + "/.openclaw/extensions/wispen-endpoint/wispen.js metadata_only plugin"}},
      {"prime_agent", {{"PRIME_AGENT_CODING_AGENT_DIR", t + "/pr"}},
       {"user " + t + "/pr/extensions/wispen.ts metadata_only plugin",
        "project " + w + "/.prime/agent/extensions/wispen.ts metadata_only plugin"}},
      {"omo_senpi", {{"SENPI_CODING_AGENT_DIR", t + "/se"}},
       {"user " + t + "/se/extensions/wispen.ts metadata_only plugin",
        "project " + w + "/.omo/agent/extensions/wispen.ts metadata_only plugin"}},
      {"amp", {{"XDG_CONFIG_HOME", "rel"}},
       {"user " + h + "/.config/amp/plugins/wispen.ts metadata_only plugin",
        "project " + w + "/.amp/plugins/wispen.ts metadata_only plugin"}},
      {"amp", {{"XDG_CONFIG_HOME", t + "/xdg"}},
       {"user " + t + "/xdg/amp/plugins/wispen.ts metadata_only plugin",
        "project " + w + "/.amp/plugins/wispen.ts metadata_only plugin"}},
      {"muse_code", {{"XDG_CONFIG_HOME", "rel"}},
       {"user rel/muse/wispen-endpoint-hooks.json json hook_config",
        "user rel/muse/settings.json json hook_config"}},
      {"muse_code", {},
       {"user " + h + "/.config/muse/wispen-endpoint-hooks.json json hook_config",
        "user " + h + "/.config/muse/settings.json json hook_config"}},
      {"hermes", {{"HERMES_HOME", t + "/hm"}}, {"user " + t + "/hm/config.yaml yaml native_config"}},
      {"devin-cli", {},
       {"user " + h + "/.config/devin/config.json json native_config",
        "project " + w + "/.devin/hooks.v1.json json hook_config"}},
      {"devin-desktop", {},
       {"user " + h + "/.codeium/windsurf/hooks.json json hook_config",
        "project " + w + "/.windsurf/hooks.json json hook_config"}},
      {"grok", {},
       {"user " + h + "/.grok/hooks/wispen-endpoint.json json hook_config",
        "project " + w + "/.grok/hooks/wispen-endpoint.json json hook_config"}},
      {"qwen_code", {{"QWEN_HOME", t + "/qw"}},
       {"user " + t + "/qw/settings.json json hook_config",
        "project " + w + "/.qwen/settings.json json hook_config"}},
      {"openhands", {{"OH_PERSISTENCE_DIR", " " + t + "/oh "}},
       {"user " + t + "/oh/hooks.json json hook_config",
        "project " + w + "/.openhands/hooks.json json hook_config"}},
      {"kiro", {{"KIRO_HOME", t + "/ki"}},
       {"user " + t + "/ki/hooks/wispen-endpoint.json json hook_config",
        "project " + w + "/.kiro/hooks/wispen-endpoint.json json hook_config"}},
      {"goose", {{"GOOSE_PATH_ROOT", "relative"}},
       {"user " + h + "/.agents/plugins/wispen-endpoint/hooks/hooks.json json hook_config",
        "project " + w + "/.agents/plugins/wispen-endpoint/hooks/hooks.json json hook_config"}},
      {"deepseek_harness", {{"DSH_HOME", t + "/dsh"}},
       {"user " + t + "/dsh/wispen-endpoint-hooks.json json hook_config",
        "user " + t + "/dsh/cordis.patch.yml yaml hook_config",
        "user " + t + "/dsh/profiles/a/cordis.patch.yml yaml hook_config",
        "user " + t + "/dsh/profiles/c/cordis.patch.yml yaml hook_config"}},
      {"kimi_code", {{"KIMI_CODE_HOME", t + "/km"}},
       {"user " + t + "/km/config.toml toml native_config"}},
      {"cortex_code", {},
       {"user " + h + "/.snowflake/cortex/hooks.json json hook_config",
        "project " + w + "/.cortex/settings.json json hook_config"}},
      {"auggie", {{"AUGMENT_CACHE_DIR", "~/aug"}},
       {"user " + h + "/aug/settings.json json native_config",
        "project " + w + "/.augment/settings.json json native_config"}},
      {"mistral_vibe", {}, {"user " + h + "/.vibe/hooks.toml toml native_config"}},
      {"junie_cli", {{"JUNIE_HOME", t + "/ju"}}, {"user " + t + "/ju/config.json json native_config"}},
      {"vercel_fx", {},
       {"user " + h + "/.fx/settings.json json native_config",
        "user " + h + "/.fx/mcp.json json native_config",
        "project " + w + "/.mcp.json json native_config"}},
      {"cursor", {},
       {"user " + h + "/.cursor/mcp.json json native_config",
        "project " + w + "/.cursor/mcp.json json native_config",
        "user " + h + "/.cursor/hooks.json json hook_config",
        "project " + w + "/.cursor/hooks.json json hook_config"}},
      {"gemini_cli", {}, {"user " + h + "/.gemini/settings.json json native_config"}},
      {"opencode", {{"XDG_CONFIG_HOME", t + "/xdg"}},
       {"user " + t + "/xdg/opencode/plugins/wispen.ts metadata_only plugin",
        "project " + w + "/.opencode/plugins/wispen.ts metadata_only plugin"}},
      {"kilo_code", {{"KILO_CONFIG_DIR", t + "/kc\n"}},
       {"user " + t + "/kc/plugin/wispen.ts metadata_only plugin",
        "project " + w + "/.kilo/plugin/wispen.ts metadata_only plugin"}},
      {"cline", {},
       {"user " + h + "/.cline/plugins/wispen.ts metadata_only plugin",
        "project " + w + "/.cline/plugins/wispen.ts metadata_only plugin"}},
      {"pi_cli", {},
       {"user " + h + "/.pi/agent/extensions/wispen.ts metadata_only plugin",
        "project " + w + "/.pi/extensions/wispen.ts metadata_only plugin"}},
      {"omp", {},
       {"user " + h + "/.omp/agent/extensions/wispen.ts metadata_only plugin",
        "project " + w + "/.omp/extensions/wispen.ts metadata_only plugin"}},
      {"openclaw_gateway", {{"OPENCLAW_STATE_DIR", t + "/oc"}},
       {"user " + t + "/oc/extensions/wispen-endpoint/wispen.js metadata_only plugin",
        "project " + w + "/.openclaw/extensions/wispen-endpoint/wispen.js metadata_only plugin"}},
      {"prime_agent", {},
       {"user " + h + "/.prime/agent/extensions/wispen.ts metadata_only plugin",
        "project " + w + "/.prime/agent/extensions/wispen.ts metadata_only plugin"}},
      {"omo_senpi", {},
       {"user " + h + "/.omo/agent/extensions/wispen.ts metadata_only plugin",
        "project " + w + "/.omo/agent/extensions/wispen.ts metadata_only plugin"}},
      {"qwen_code", {},
       {"user " + h + "/.qwen/settings.json json hook_config",
        "project " + w + "/.qwen/settings.json json hook_config"}},
      {"openhands", {},
       {"user " + h + "/.openhands/hooks.json json hook_config",
        "project " + w + "/.openhands/hooks.json json hook_config"}},
      {"kiro", {},
       {"user " + h + "/.kiro/hooks/wispen-endpoint.json json hook_config",
        "project " + w + "/.kiro/hooks/wispen-endpoint.json json hook_config"}},
      {"goose", {{"GOOSE_PATH_ROOT", t + "/gr/"}},
       {"user " + t + "/gr/.agents/plugins/wispen-endpoint/hooks/hooks.json json hook_config",
        "project " + w + "/.agents/plugins/wispen-endpoint/hooks/hooks.json json hook_config"}},
      {"deepseek_harness", {},
       {"user " + h + "/.dsh/wispen-endpoint-hooks.json json hook_config",
        "user " + h + "/.dsh/cordis.patch.yml yaml hook_config"}},
      {"kimi_code", {}, {"user " + h + "/.kimi-code/config.toml toml native_config"}},
      {"cortex_code", {{"CORTEX_HOME", t + "/cx"}},
       {"user " + t + "/cx/hooks.json json hook_config",
        "project " + w + "/.cortex/settings.json json hook_config"}},
      {"auggie", {{"AUGGIE_CODING_AGENT_DIR", t + "/ag"}},
       {"user " + t + "/ag/settings.json json native_config",
        "project " + w + "/.augment/settings.json json native_config"}},
      {"mistral_vibe", {{"VIBE_HOME", t + "/vb"}}, {"user " + t + "/vb/hooks.toml toml native_config"}},
      {"junie_cli", {}, {"user " + h + "/.junie/config.json json native_config"}},
      {"antigravity_cli", {},
       {"user " + h + "/.gemini/config/hooks.json json hook_config",
        "project " + w + "/.agents/hooks.json json hook_config"}},
  };
  // Profiles with a patch file count; one without, and a plain file, do not.
  testutil::WriteFileOrDie(TempDir() / "dsh/profiles/a/cordis.patch.yml", "");
  std::filesystem::create_directories(TempDir() / "dsh/profiles/b");
  testutil::WriteFileOrDie(TempDir() / "dsh/profiles/c/cordis.patch.yml", "");
  testutil::WriteFileOrDie(TempDir() / "dsh/profiles/file", "");
  for (const Case& c : cases) {
    std::string label = c.runtime;
    for (const auto& [k, v] : c.env) label += " " + k + "=" + v;
    SCOPED_TRACE(label);
    std::vector<std::unique_ptr<testutil::ScopedEnv>> env;
    for (const auto& [k, v] : c.env) env.push_back(std::make_unique<testutil::ScopedEnv>(k.c_str(), v));
    EXPECT_EQ(Describe(detail::candidates(h, w), c.runtime), c.want);
  }

  // The table's runtimes, in order.
  std::vector<std::string> order;
  for (const candidate& c : detail::candidates(h, w)) {
    if (order.empty() || order.back() != c.runtime) order.push_back(c.runtime);
  }
  const std::vector<std::string> want_order = {
      "claude_code", "codex_cli",      "cursor",         "gemini_cli",       "antigravity_cli",
      "vscode",      "factory",        "copilot_cli",    "opencode",         "kilo_code",
      "cline",       "pi_cli",         "omp",            "openclaw_gateway", "prime_agent",
      "omo_senpi",   "amp",            "hermes",         "devin-cli",        "devin-desktop",
      "grok",        "qwen_code",      "muse_code",      "openhands",        "kiro",
      "goose",       "deepseek_harness", "kimi_code",    "cortex_code",      "auggie",
      "mistral_vibe", "junie_cli",     "vercel_fx"};
  EXPECT_EQ(order, want_order);
}

TEST_F(InventoryTest, EmptyHomeLeavesOutRowsThatNeedIt) {
  auto rows = detail::candidates("", W());
  EXPECT_TRUE(Describe(rows, "pi_cli") ==
              std::vector<std::string>{"project " + W() + "/.pi/extensions/wispen.ts metadata_only plugin"});
  for (const char* r : {"omp", "openclaw_gateway", "prime_agent", "omo_senpi", "amp"}) {
    EXPECT_EQ(Describe(rows, r).size(), 1u) << r;
  }
  // Claude Code keeps its project and managed rows only.
  EXPECT_EQ(Describe(rows, "claude_code").size(), 2u);
  // Other user rows become relative paths.
  EXPECT_EQ(Describe(rows, "grok").front(), "user .grok/hooks/wispen-endpoint.json json hook_config");
}

TEST_F(InventoryTest, ScanScopeFiltersAndClock) {
  ScanOptions base;
  base.Home = H();
  base.WorkingDir = W();
  // 2024-05-01 12:00:00.9 at UTC+2.
  const auto fixed = std::chrono::sys_days{std::chrono::year{2024} / 5 / 1} + std::chrono::hours(10) +
                     std::chrono::milliseconds(900);
  base.Now = [&] { return fixed; };

  struct Case {
    std::string name;
    std::string working_dir;
    bool no_working_dir;
    std::vector<std::string> runtimes;
    std::vector<std::string> want_cursor;  // scope and path of the cursor configs
    bool project_rows;
  };
  const std::string h = H(), w = W();
  const Case cases[] = {
      {"all", w, false, {}, {"user " + h + "/.cursor/mcp.json", "project " + w + "/.cursor/mcp.json",
                             "user " + h + "/.cursor/hooks.json", "project " + w + "/.cursor/hooks.json"}, true},
      {"cursor only", w, false, {" cursor "}, {"user " + h + "/.cursor/mcp.json", "project " + w + "/.cursor/mcp.json",
                             "user " + h + "/.cursor/hooks.json", "project " + w + "/.cursor/hooks.json"}, true},
      {"blanks apply nothing", w, false, {"", "  "}, {"user " + h + "/.cursor/mcp.json", "project " + w + "/.cursor/mcp.json",
                             "user " + h + "/.cursor/hooks.json", "project " + w + "/.cursor/hooks.json"}, true},
      {"no working dir", "", true, {}, {"user " + h + "/.cursor/mcp.json", "user " + h + "/.cursor/hooks.json"}, false},
      {"home as working dir", h, false, {}, {"user " + h + "/.cursor/mcp.json", "user " + h + "/.cursor/hooks.json"}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScanOptions o = base;
    o.WorkingDir = c.working_dir;
    o.NoWorkingDir = c.no_working_dir;
    o.Runtimes = c.runtimes;
    Result r = Scan(o);
    EXPECT_EQ(r.GeneratedAt, "2024-05-01T10:00:00Z");
    std::vector<std::string> cursor;
    bool any_project = false, managed = false;
    int claude_settings = 0;
    for (const Config& cfg : r.Configs) {
      if (cfg.Runtime == "cursor") cursor.push_back(cfg.Scope + " " + cfg.Path);
      any_project = any_project || cfg.Scope == "project";
      managed = managed || cfg.Scope == "managed";
      if (cfg.Path == h + "/.claude/settings.json") {
        ++claude_settings;
        EXPECT_EQ(cfg.Scope, "user");
      }
    }
    EXPECT_EQ(cursor, c.want_cursor);
    if (c.runtimes.empty() || c.runtimes[0].empty()) {
      EXPECT_TRUE(managed);
      EXPECT_EQ(claude_settings, 1);
      EXPECT_EQ(any_project, c.project_rows);
    } else {
      EXPECT_EQ(r.Configs.size(), 4u);
    }
    bool project_skill = false;
    for (const Skill& s : r.Skills) project_skill = project_skill || s.SourceScope == "project";
    EXPECT_EQ(project_skill, c.project_rows && c.working_dir != h);
    EXPECT_EQ(r.UserScope.WorkingDir, c.working_dir);
  }

  ScanOptions none = base;
  none.Runtimes = {"nosuch"};
  const std::string encoded = EncodeResult(Scan(none));
  EXPECT_EQ(encoded,
            "{\"generated_at\":\"2024-05-01T10:00:00Z\",\"configs\":null,\"mcp_servers\":null,"
            "\"skills\":[],\"user_scope\":{\"mode\":\"current_user\",\"home_path\":\"" +
                h + "\",\"home_hash\":\"" + detail::hashString(h) + "\",\"working_dir\":\"" + w +
                "\",\"working_dir_hash\":\"" + detail::hashString(w) + "\"}}");
}

}  // namespace
}  // namespace wispen::endpoint::inventory
