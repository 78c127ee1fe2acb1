// The runtimes whose hooks live in a JSON settings or hooks file, reached as
// the hook commands reach them: through their rows of the target table.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "internal/endpoint/hooks/hookfiles_test.h"
#include "internal/endpoint/hooks/target_row.h"
#include "internal/endpoint/hooks/targets/targets.h"
#include "lib/json/value.h"

namespace wispen::endpoint::hooks {
namespace {

using namespace testing;  // NOLINT: test helpers

class SettingsRuntimesTest : public HookFileTest {};

// A status record as the commands read it.
struct Seen {
  bool installed = false;
  std::string message;
};

// A runtime of the family by its hook target word, with its display name.
struct Runtime {
  const char* name;
  const char* platform;

  const TargetOps& ops() const {
    auto r = TargetRuntime(platform);
    EXPECT_TRUE(r.has_value()) << platform;
    const TargetOps* row = r ? TargetRowOf(*r) : nullptr;
    EXPECT_NE(row, nullptr) << platform;
    static const TargetOps none;
    return row ? *row : none;
  }
  Result<TargetInstallRecord> install(const Level& level) const {
    return ops().install(level, "", true);
  }
  Result<std::string> uninstall(const Level& level) const {
    return ops().uninstall(level, "", true);
  }
  Seen status(const Level& level) const {
    auto record = json::Parse(ops().status(level, "", true));
    EXPECT_TRUE(record) << platform;
    if (!record) return {};
    return {RecordFlag(*record, "installed"), RecordText(*record, "message")};
  }
};

const Runtime kRuntimes[] = {
    {"Codex CLI", "codex"},   {"Auggie CLI", "auggie"}, {"Cortex Code", "cortex"},
    {"Factory", "factory"},   {"Junie CLI", "junie"},   {"Qwen Code", "qwen"},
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
    auto s = r.install(c.level);
    ASSERT_TRUE(s) << c.platform << " " << c.level << ": " << s.error().Message();
    EXPECT_EQ(s->Path, c.want.string()) << c.platform;
    EXPECT_TRUE(fs::exists(c.want)) << c.want;
    EXPECT_TRUE(r.status(c.level).installed) << c.platform;
    auto u = r.uninstall(c.level);
    ASSERT_TRUE(u) << c.platform;
    EXPECT_EQ(*u, std::string(r.name) + " endpoint hooks removed");
    EXPECT_FALSE(r.status(c.level).installed);
  }
  for (const Runtime& r : kRuntimes) {
    auto s = r.install("global");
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
  const Runtime& codex = Find("codex");
  auto s = codex.install("user");
  ASSERT_TRUE(s) << s.error().Message();
  EXPECT_EQ(s->Message, not_trusted);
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
    Seen status = codex.status("user");
    EXPECT_TRUE(status.installed);
    EXPECT_EQ(status.message, !c.message.empty() ? c.message
                              : c.trusted        ? "Codex CLI endpoint hooks are installed"
                                                 : not_trusted);
  }
  // Nor is the install carried out while the config does not parse.
  testutil::WriteFileOrDie(config, "[hooks.state\n");
  const std::string hooks_before = testutil::ReadFileOrDie(hooks);
  auto refused = codex.install("user");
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
  ASSERT_TRUE(codex.uninstall("user"));
  EXPECT_EQ(codex.status("user").message,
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
    ASSERT_TRUE(Find(c.platform).install("user")) << c.platform;
    const std::string once = testutil::ReadFileOrDie(c.file);
    ASSERT_TRUE(Find(c.platform).install("user"));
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
    const char* platform;
    std::string note;
  };
  const Note notes[] = {
      {"cortex", "; Cortex Code runs project hooks only in a folder you have trusted"},
      {"qwen", "; Qwen Code runs project hooks only in a trusted folder"},
  };
  for (const Note& n : notes) {
    const Runtime& r = Find(n.platform);
    const std::string name = r.name;
    EXPECT_EQ(r.status("project").message, name + " endpoint hooks are not installed" + n.note);
    auto s = r.install("project");
    ASSERT_TRUE(s);
    EXPECT_EQ(s->Message, name + " endpoint hooks installed" + n.note);
    EXPECT_EQ(r.status("project").message, name + " endpoint hooks are installed" + n.note);
    EXPECT_EQ(r.status("user").message, name + " endpoint hooks are not installed");
    auto u = r.uninstall("project");
    ASSERT_TRUE(u);
    EXPECT_EQ(*u, name + " endpoint hooks removed");
  }
  // Junie refuses the project level and touches nothing.
  const std::string refusal =
      "Junie ignores hooks in a project's .junie/config.json as untrusted, so a project-scoped "
      "install would never run. Install at user scope, which covers every project on this machine";
  const Runtime& junie_cli = Find("junie");
  auto ji = junie_cli.install("project");
  ASSERT_FALSE(ji);
  EXPECT_EQ(ji.error().Message(), refusal);
  auto jr = junie_cli.uninstall("project");
  ASSERT_FALSE(jr);
  EXPECT_EQ(jr.error().Message(), refusal);
  Seen js = junie_cli.status("project");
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
  auto a = Find("auggie").install("user");
  ASSERT_FALSE(a);
  EXPECT_TRUE(IsUnreadableConfig(a.error()));
  const std::string prefix = "Auggie CLI config " + auggie.string() +
                             " could not be parsed and was left unchanged: ";
  EXPECT_EQ(a.error().Message().substr(0, prefix.size()), prefix);
  EXPECT_EQ(a.error().Message().substr(prefix.size()),
            "line 1 column 14: invalid character '}' looking for beginning of object key string "
            "at offset 13");
  auto q = Find("qwen").install("user");
  ASSERT_FALSE(q);
  EXPECT_TRUE(IsUnreadableConfig(q.error()));
  EXPECT_EQ(q.error().Message(), "Qwen Code config " + qwen.string() +
                                     " could not be parsed and was left unchanged: " +
                                     a.error().Message().substr(prefix.size()));
  EXPECT_EQ(testutil::ReadFileOrDie(auggie), broken);
  EXPECT_EQ(testutil::ReadFileOrDie(qwen), broken);
  const fs::path junie = Home() / ".junie" / "config.json";
  testutil::WriteFileOrDie(junie, broken);
  auto ju = junie_cli.uninstall("user");
  ASSERT_FALSE(ju);
  EXPECT_TRUE(IsUnreadableConfig(ju.error()));
  EXPECT_EQ(testutil::ReadFileOrDie(junie), broken);
}

}  // namespace
}  // namespace wispen::endpoint::hooks
