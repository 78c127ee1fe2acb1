#include "internal/endpoint/harness/targets.h"

#include <gtest/gtest.h>

#include <algorithm>

#include <string>
#include <vector>

namespace wispen::endpoint::harness {
namespace {

using Names = std::vector<std::string>;

std::vector<Harness> Detected(const std::vector<std::string>& names) {
  std::vector<Harness> out;
  for (const RegistryRow& row : Registry()) {
    Harness h;
    h.Name = std::string(row.name);
    h.DisplayName = std::string(row.display_name);
    for (const std::string& n : names) h.Detected = h.Detected || n == row.name;
    out.push_back(h);
  }
  return out;
}

TEST(Targets, Resolution) {
  struct Case {
    std::string selection;
    std::vector<std::string> detected;
    Names otlp, hooks;
    std::vector<std::pair<std::string, std::string>> skipped;
    bool auto_selected;
    std::string error;
  };
  const Case cases[] = {
      // Copilot CLI has no OTLP target of its own: auto installs its hooks.
      {"auto", {"claude_code", "copilot_cli"}, {"claude"}, {"claude", "copilot"}, {}, true, ""},
      {" Auto ",
       {"codex_cli", "vscode", "openhands", "cursor", "claude_cowork"},
       {"codex", "vscode"},
       {"codex", "vscode", "cursor"},
       {{"OpenHands",
         "the CLI and GUI require project-level hooks installed from inside each repository"},
        {"Claude Cowork", "its OTLP endpoint requires Claude admin configuration"}},
       true,
       ""},
      {"Codex_CLI, claude", {}, {"codex", "claude"}, {"codex", "claude"}, {}, false, ""},
      {"claude,claude-hooks,claude-code", {}, {"claude"}, {"claude"}, {}, false, ""},
      {"claude-hooks", {}, {}, {"claude"}, {}, false, ""},
      {"droid", {}, {}, {"factory"}, {}, false, ""},
      {"gemini,vscode-copilot", {}, {"gemini", "vscode"}, {}, {}, false, ""},
      {" , ", {}, {}, {}, {}, false, ""},
      {"", {}, {}, {}, {}, false, ""},
      {"auto,claude", {}, {}, {}, {}, false, "unsupported harness \"auto\""},
      {"claude,nosuch", {}, {}, {}, {}, false, "unsupported harness \"nosuch\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.selection);
    auto got = resolveEndpointTargets(c.selection, Detected(c.detected));
    if (!c.error.empty()) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().Message(), c.error);
      continue;
    }
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(got->otlp, c.otlp);
    EXPECT_EQ(got->hooks, c.hooks);
    ASSERT_EQ(got->skipped.size(), c.skipped.size());
    for (size_t i = 0; i < c.skipped.size(); ++i) {
      EXPECT_EQ(got->skipped[i].Name, c.skipped[i].first);
      EXPECT_EQ(got->skipped[i].Reason, c.skipped[i].second);
    }
    EXPECT_EQ(got->auto_selected, c.auto_selected);
  }

  // "all": the four OpenTelemetry targets and the 32 hook targets.
  auto all = resolveEndpointTargets("ALL", {});
  ASSERT_TRUE(all);
  EXPECT_EQ(all->otlp, (Names{"claude", "codex", "gemini", "vscode"}));
  EXPECT_EQ(all->hooks.size(), 32u);
  EXPECT_EQ(all->hooks.front(), "claude");
  Names sorted_all = all->hooks, sorted_names = HookTargetNames();
  std::sort(sorted_all.begin(), sorted_all.end());
  std::sort(sorted_names.begin(), sorted_names.end());
  EXPECT_EQ(sorted_all, sorted_names);
  EXPECT_FALSE(all->auto_selected);
  EXPECT_EQ(EncodeResolvedTargets(*resolveEndpointTargets("auto", Detected({"claude_cowork"}))),
            "{\"otlp\":[],\"hooks\":[],\"skipped\":[{\"name\":\"Claude Cowork\",\"reason\":"
            "\"its OTLP endpoint requires Claude admin configuration\"}],"
            "\"auto\":true}");
}

// --all selects the hook targets in their fixed order, not the list's; the
// project level leaves out the user-scope-only ones and keeps the order.
TEST(Targets, AllHookTargetsKeepTheirOrder) {
  EXPECT_EQ(
      AllHookTargets("user"),
      (Names{"cursor",        "codex",       "vscode", "factory", "opencode", "kilo",   "openhands",
             "kiro",          "goose",       "kimi",   "cortex",  "auggie",   "vibe",   "junie",
             "crush",         "dsh",         "cline",  "pi",      "omp",      "prime",  "omo",
             "amp",           "openclaw",    "grok",   "qwen",    "muse",     "hermes", "devin-cli",
             "devin-desktop", "antigravity", "copilot"}));
  EXPECT_EQ(AllHookTargets("project"),
            (Names{"cursor",    "codex", "vscode",    "factory",       "opencode",    "kilo",
                   "openhands", "kiro",  "goose",     "cortex",        "auggie",      "cline",
                   "pi",        "omp",   "prime",     "omo",           "amp",         "openclaw",
                   "grok",      "qwen",  "devin-cli", "devin-desktop", "antigravity", "copilot"}));
}

TEST(Targets, HookNames) {
  auto got = canonicalHookTargets({"Claude-Code", " claude", "", "oh_my_pi", "deepseek-harness"});
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, (Names{"claude", "omp", "dsh"}));
  for (const char* refused : {"gemini", "warp", "vscode-copilot", "VSCode_Copilot"}) {
    auto bad = canonicalHookTargets({"cursor", refused});
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().Message(), std::string("unsupported hook harness \"") + refused + "\"");
  }
  FoundTarget kilo = normalizeEndpointTarget("kilo_code");
  EXPECT_TRUE(kilo.found);
  EXPECT_EQ(kilo.name, "kilo");
  EXPECT_EQ(kilo.kind, "hook");
  EXPECT_FALSE(normalizeEndpointTarget("  ").found);
  EXPECT_EQ(normalizeHarnessKey(" Claude_Code "), "claude-code");
  EXPECT_EQ(AllHookTargets("user").size(), 31u);
  EXPECT_EQ(AllHookTargets("project").size(), 24u);
  EXPECT_EQ(AllHookTargets("Project").size(), 31u);
  // vscode-copilot names VS Code's telemetry target only; its hook names
  // still find the hook target.
  auto vscode = canonicalHookTargets({"vs-code", "vscode"});
  ASSERT_TRUE(vscode);
  EXPECT_EQ(*vscode, Names{"vscode"});
  FoundTarget copilot = normalizeEndpointTarget("vscode-copilot");
  EXPECT_EQ(copilot.name, "vscode");
  EXPECT_EQ(copilot.kind, "otlp");
  EXPECT_EQ(splitHarnessCSV("  "), Names{});
  EXPECT_EQ(splitCSV(" a, ,b ,"), (Names{"a", "b"}));
}

}  // namespace
}  // namespace wispen::endpoint::harness
