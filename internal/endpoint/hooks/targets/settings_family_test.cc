#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "internal/endpoint/hooks/hookfiles_test.h"
#include "runtimes/auggie/install/auggie.h"
#include "runtimes/codex/install/codex.h"
#include "runtimes/cortex/install/cortex.h"
#include "runtimes/factory/install/factory.h"
#include "runtimes/junie/install/junie.h"
#include "runtimes/qwen/install/qwen.h"

namespace wispen::endpoint::hooks {
namespace {

using namespace testing;  // NOLINT: test helpers

class SettingsRuntimesTest : public HookFileTest {};

using InstallFn = Result<HookFileStatus> (*)(const Level&, const std::string&, bool);
using StatusFn = HookFileStatus (*)(const Level&, const std::string&, bool);

struct Runtime {
  const char* name;
  const char* platform;
  InstallFn install;
  InstallFn uninstall;
  StatusFn status;
};

const Runtime kRuntimes[] = {
    {"Codex CLI", "codex", InstallCodex, UninstallCodex, CodexHookStatus},
    {"Auggie CLI", "auggie", InstallAuggie, UninstallAuggie, AuggieHookStatus},
    {"Cortex Code", "cortex", InstallCortex, UninstallCortex, CortexHookStatus},
    {"Factory", "factory", InstallFactory, UninstallFactory, FactoryHookStatus},
    {"Junie CLI", "junie", InstallJunie, UninstallJunie, JunieHookStatus},
    {"Qwen Code", "qwen", InstallQwen, UninstallQwen, QwenHookStatus},
};

const Runtime& Find(std::string_view platform) {
  for (const Runtime& r : kRuntimes) {
    if (r.platform == platform) return r;
  }
  return kRuntimes[0];
}

TEST_F(SettingsRuntimesTest, FilesPerLevelAndEnvironment) {
  fs::create_directories(TempDir() / "codexhome");
  struct Case {
    const char* platform;
    const char* level;
    std::vector<std::pair<const char*, std::string>> env;
    fs::path want;
  };
  const Case cases[] = {
      {"codex", "user", {}, Home() / ".codex" / "hooks.json"},
      {"codex", "user", {{"CODEX_HOME", (TempDir() / "codexhome").string()}},
       TempDir() / "codexhome" / "hooks.json"},
      {"codex", "project", {}, Work() / ".codex" / "hooks.json"},
      {"auggie", "user", {}, Home() / ".augment" / "settings.json"},
      {"auggie", "", {{"AUGGIE_CODING_AGENT_DIR", "~/agent"}}, Home() / "agent" / "settings.json"},
      {"auggie", "user", {{"AUGMENT_CACHE_DIR", (TempDir() / "cache").string()}},
       TempDir() / "cache" / "settings.json"},
      {"auggie", "project", {}, Work() / ".augment" / "settings.json"},
      {"cortex", "user", {}, Home() / ".snowflake" / "cortex" / "hooks.json"},
      {"cortex", "user", {{"CORTEX_HOME", (TempDir() / "ch").string()}}, TempDir() / "ch" / "hooks.json"},
      {"cortex", "user", {{"SNOWFLAKE_HOME", (TempDir() / "sf").string()}},
       TempDir() / "sf" / "cortex" / "hooks.json"},
      {"cortex", "project", {}, Work() / ".cortex" / "settings.json"},
      {"factory", "user", {}, Home() / ".factory" / "settings.json"},
      {"factory", "project", {}, Work() / ".factory" / "settings.json"},
      {"junie", "user", {}, Home() / ".junie" / "config.json"},
      {"junie", "user", {{"JUNIE_HOME", (TempDir() / "jh").string()}}, TempDir() / "jh" / "config.json"},
      {"qwen", "user", {}, Home() / ".qwen" / "settings.json"},
      {"qwen", "user", {{"QWEN_HOME", "~/qh"}}, Home() / "qh" / "settings.json"},
      {"qwen", "project", {}, Work() / ".qwen" / "settings.json"},
  };
  for (const Case& c : cases) {
    for (const char* var : {"CODEX_HOME", "AUGGIE_CODING_AGENT_DIR", "AUGMENT_CACHE_DIR",
                            "CORTEX_HOME", "SNOWFLAKE_HOME", "JUNIE_HOME", "QWEN_HOME",
                            "ORCA_CODEX_HOME"}) {
      SetEnv(var, std::nullopt);
    }
    for (const auto& [k, v] : c.env) SetEnv(k, v);
    const Runtime& r = Find(c.platform);
    auto s = r.install(c.level, "", true);
    ASSERT_TRUE(s) << c.platform << " " << c.level << ": " << s.error().Message();
    EXPECT_EQ(s->path, c.want.string()) << c.platform;
    EXPECT_TRUE(s->installed);
    EXPECT_TRUE(fs::exists(c.want)) << c.want;
    EXPECT_TRUE(r.status(c.level, "", true).installed) << c.platform;
    auto u = r.uninstall(c.level, "", true);
    ASSERT_TRUE(u) << c.platform;
    EXPECT_EQ(u->message, std::string(r.name) + " endpoint hooks removed");
    EXPECT_FALSE(r.status(c.level, "", true).installed);
  }
  for (const Runtime& r : kRuntimes) {
    auto s = r.install("global", "", true);
    ASSERT_FALSE(s) << r.platform;
    EXPECT_EQ(s.error().Message(), "unknown hook level \"global\"");
  }
}

// Codex runs no hook the user has not trusted in its /hooks screen; install
// and status say so until config.toml records a trusted hash for every
// Wispen entry ("<hooks.json>:<event>:<group>:<handler>").
TEST_F(SettingsRuntimesTest, CodexHooksWaitForTrust) {
  const std::string not_trusted =
      "Codex CLI endpoint hooks are installed, not trusted. Codex runs no hook until you trust "
      "it: open Codex, type /hooks and trust the Wispen hooks";
  auto s = InstallCodex("user", "", true);
  ASSERT_TRUE(s) << s.error().Message();
  EXPECT_EQ(s->message, not_trusted);
  const fs::path hooks = Home() / ".codex" / "hooks.json";
  const fs::path config = Home() / ".codex" / "config.toml";
  auto entry = [&](const std::string& event) {
    return "[hooks.state.\"" + hooks.string() + ":" + event +
           ":0:0\"]\ntrusted_hash = \"sha256:00ff\"\n";
  };
  struct Case {
    const char* name;
    std::string config;
    bool trusted;
    std::string message = "";  // when neither trusted nor waiting for trust
  };
  const Case cases[] = {
      {"no config", "", false},
      {"one of two trusted", entry("session_start"), false},
      {"other events' names", entry("SessionStart") + entry("Stop"), false},
      // Codex cannot record a trust in a config it cannot read: the status
      // names the file and the line instead.
      {"not toml", "[hooks.state\n", false,
       "Codex CLI endpoint hooks are installed, but Codex cannot start with its config: " +
           config.string() +
           " does not parse (line 1 column 13: Error while parsing table header: expected ']', "
           "saw '\\n'). Fix it, then open Codex, type /hooks and trust the Wispen hooks"},
      {"both trusted", "model = \"m\"\n" + entry("session_start") + entry("stop"), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.config.empty()) {
      fs::remove(config);
    } else {
      testutil::WriteFileOrDie(config, c.config);
    }
    CodexStatus status = CodexHookStatus("user", "", true);
    EXPECT_TRUE(status.installed);
    EXPECT_EQ(status.message, !c.message.empty() ? c.message
                              : c.trusted        ? "Codex CLI endpoint hooks are installed"
                                                 : not_trusted);
  }
  // Nor is the install carried out while the config does not parse.
  testutil::WriteFileOrDie(config, "[hooks.state\n");
  const std::string hooks_before = testutil::ReadFileOrDie(hooks);
  auto refused = InstallCodex("user", "", true);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(IsUnreadableConfig(refused.error()));
  EXPECT_EQ(refused.error().Message().rfind("Codex CLI config " + config.string() +
                                                " could not be parsed and was left unchanged: "
                                                "line 1 column 13: ",
                                            0),
            0u)
      << refused.error().Message();
  EXPECT_EQ(testutil::ReadFileOrDie(config), "[hooks.state\n");
  EXPECT_EQ(testutil::ReadFileOrDie(hooks), hooks_before);
  ASSERT_TRUE(UninstallCodex("user", "", true));
  EXPECT_EQ(CodexHookStatus("user", "", true).message,
            "Codex CLI endpoint hooks are not installed");
}

TEST_F(SettingsRuntimesTest, EventTables) {
  struct Case {
    const char* platform;
    fs::path file;
    // event -> compact group list with "P" standing for the command prefix.
    std::vector<std::pair<std::string, std::string>> groups;
  };
  auto entry = [](const std::string& word, const std::string& extra = "") {
    return "{\"hooks\":[{\"type\":\"command\",\"command\":\"P " + word + "\"" + extra + "}]}";
  };
  auto matched = [](const std::string& matcher, const std::string& word,
                    const std::string& extra = "") {
    return "{\"matcher\":\"" + matcher + "\",\"hooks\":[{\"type\":\"command\",\"command\":\"P " +
           word + "\"" + extra + "}]}";
  };
  const Case cases[] = {
      {"codex", Home() / ".codex" / "hooks.json",
       {{"SessionStart", entry("codex-session-context", ",\"timeout\":10")},
        {"Stop", entry("codex-assistant-response", ",\"timeout\":10")}}},
      {"auggie", Home() / ".augment" / "settings.json",
       {{"SessionStart", entry("session-start", ",\"timeout\":30000")},
        {"PromptSubmit", entry("prompt-submit", ",\"timeout\":30000")},
        {"PreToolUse", entry("pre-tool", ",\"timeout\":30000,\"includeMCPMetadata\":true")},
        {"PostToolUse", entry("post-tool", ",\"timeout\":30000,\"includeMCPMetadata\":true")},
        {"Stop", entry("stop", ",\"timeout\":30000")},
        {"SessionEnd", entry("session-end", ",\"timeout\":5000")}}},
      {"cortex", Home() / ".snowflake" / "cortex" / "hooks.json",
       {{"SessionStart", entry("session-start")},
        {"UserPromptSubmit", entry("prompt-submit", ",\"timeout\":30")},
        {"PreToolUse", entry("pre-tool", ",\"timeout\":10")},
        {"PostToolUse", entry("post-tool", ",\"timeout\":10")},
        {"Stop", entry("stop", ",\"timeout\":45")},
        {"SessionEnd", entry("session-end")},
        {"SubagentStart", entry("subagent-start")},
        {"SubagentStop", entry("subagent-stop")},
        {"PreCompact", entry("pre-compact")}}},
      {"factory", Home() / ".factory" / "settings.json",
       {{"SessionStart", entry("session-start")},
        {"UserPromptSubmit", entry("prompt-submit", ",\"timeout\":30")},
        {"PreToolUse", matched("*", "pre-tool")},
        {"PostToolUse", matched("*", "post-tool")},
        {"Stop", entry("stop", ",\"timeout\":45")},
        {"SessionEnd", entry("session-end")}}},
      {"junie", Home() / ".junie" / "config.json",
       {{"SessionStart", entry("session-start", ",\"timeout\":30")},
        {"UserPromptSubmit", entry("prompt-submit", ",\"timeout\":30")},
        {"PreToolUse", entry("pre-tool", ",\"timeout\":30")},
        {"PostToolUse", entry("post-tool", ",\"timeout\":30")},
        {"Stop", entry("stop", ",\"timeout\":30")},
        {"SessionEnd", entry("session-end", ",\"timeout\":5")}}},
      {"qwen", Home() / ".qwen" / "settings.json",
       {{"SessionStart", entry("session-start", ",\"shell\":\"bash\"")},
        {"UserPromptSubmit", entry("prompt-submit", ",\"timeout\":30000,\"shell\":\"bash\"")},
        {"PreToolUse", matched("*", "pre-tool", ",\"timeout\":10000,\"shell\":\"bash\"")},
        {"PostToolUse", matched("*", "post-tool", ",\"timeout\":10000,\"shell\":\"bash\"")},
        {"PostToolUseFailure", matched("*", "post-tool", ",\"timeout\":10000,\"shell\":\"bash\"")},
        {"PermissionRequest",
         matched("*", "permission-request", ",\"timeout\":10000,\"shell\":\"bash\"")},
        {"Stop", entry("stop", ",\"timeout\":45000,\"shell\":\"bash\"")},
        {"SubagentStart", entry("subagent-start", ",\"shell\":\"bash\"")},
        {"SubagentStop", entry("subagent-stop", ",\"shell\":\"bash\"")},
        {"SessionEnd", entry("session-end", ",\"shell\":\"bash\"")}}},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(Find(c.platform).install("user", "", true)) << c.platform;
    const std::string once = testutil::ReadFileOrDie(c.file);
    ASSERT_TRUE(Find(c.platform).install("user", "", true));
    EXPECT_EQ(testutil::ReadFileOrDie(c.file), once) << c.platform << ": install is idempotent";
    json::Value doc = ParseFile(c.file);
    const json::Value* hooks = doc.Find("hooks");
    ASSERT_NE(hooks, nullptr);
    EXPECT_EQ(hooks->size(), c.groups.size()) << c.platform;
    const std::string prefix = Prefix(c.platform);
    for (const auto& [event, want] : c.groups) {
      std::string got = At(doc, {"hooks", event});
      for (size_t at = got.find(Q(prefix).substr(1, Q(prefix).size() - 2));
           at != std::string::npos; at = got.find(Q(prefix).substr(1, Q(prefix).size() - 2))) {
        got.replace(at, Q(prefix).size() - 2, "P");
      }
      EXPECT_EQ(got, "[" + want + "]") << c.platform << " " << event;
    }
  }
}

TEST_F(SettingsRuntimesTest, LevelRulesNotesAndUnreadableFiles) {
  // Trust notes at project level, installed or not; never after uninstall.
  struct Note {
    InstallFn install, uninstall;
    StatusFn status;
    std::string note, name;
  };
  const Note notes[] = {
      {InstallCortex, UninstallCortex, CortexHookStatus,
       "; Cortex Code runs project hooks only in a folder you have trusted", "Cortex Code"},
      {InstallQwen, UninstallQwen, QwenHookStatus,
       "; Qwen Code runs project hooks only in a trusted folder", "Qwen Code"},
  };
  for (const Note& n : notes) {
    EXPECT_EQ(n.status("project", "", true).message, n.name + " endpoint hooks are not installed" + n.note);
    auto s = n.install("project", "", true);
    ASSERT_TRUE(s);
    EXPECT_EQ(s->message, n.name + " endpoint hooks installed" + n.note);
    EXPECT_EQ(n.status("project", "", true).message, n.name + " endpoint hooks are installed" + n.note);
    EXPECT_EQ(n.status("user", "", true).message, n.name + " endpoint hooks are not installed");
    auto u = n.uninstall("project", "", true);
    ASSERT_TRUE(u);
    EXPECT_EQ(u->message, n.name + " endpoint hooks removed");
  }
  // Junie refuses the project level and touches nothing.
  const std::string refusal(kJunieProjectRefusal);
  for (InstallFn fn : {InstallJunie, UninstallJunie}) {
    auto r = fn("project", "", true);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), refusal);
  }
  HookFileStatus js = JunieHookStatus("project", "", true);
  EXPECT_FALSE(js.installed);
  EXPECT_EQ(js.message, refusal);
  EXPECT_FALSE(fs::exists(Work() / ".junie"));
  // A trailing comma: both name the file and the line of the parse error;
  // neither file changes.
  const std::string broken = "{\"hooks\": {},}";
  const fs::path auggie = Home() / ".augment" / "settings.json";
  const fs::path qwen = Home() / ".qwen" / "settings.json";
  testutil::WriteFileOrDie(auggie, broken);
  testutil::WriteFileOrDie(qwen, broken);
  auto a = InstallAuggie("user", "", true);
  ASSERT_FALSE(a);
  EXPECT_TRUE(IsUnreadableConfig(a.error()));
  const std::string prefix = "Auggie CLI config " + auggie.string() +
                             " could not be parsed and was left unchanged: ";
  EXPECT_EQ(a.error().Message().substr(0, prefix.size()), prefix);
  EXPECT_EQ(a.error().Message().substr(prefix.size()),
            "line 1 column 14: invalid character '}' looking for beginning of object key string "
            "at offset 13");
  auto q = InstallQwen("user", "", true);
  ASSERT_FALSE(q);
  EXPECT_TRUE(IsUnreadableConfig(q.error()));
  EXPECT_EQ(q.error().Message(), "Qwen Code config " + qwen.string() +
                                     " could not be parsed and was left unchanged: " +
                                     a.error().Message().substr(prefix.size()));
  EXPECT_EQ(testutil::ReadFileOrDie(auggie), broken);
  EXPECT_EQ(testutil::ReadFileOrDie(qwen), broken);
  const fs::path junie = Home() / ".junie" / "config.json";
  testutil::WriteFileOrDie(junie, broken);
  auto ju = UninstallJunie("user", "", true);
  ASSERT_FALSE(ju);
  EXPECT_TRUE(IsUnreadableConfig(ju.error()));
  EXPECT_EQ(testutil::ReadFileOrDie(junie), broken);
}

}  // namespace
}  // namespace wispen::endpoint::hooks
