#include "runtimes/claude/install/claude.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "internal/embedded/embedded.h"
#include "internal/endpoint/hooks/hooks.h"
#include "internal/runtimelog/config/config.h"
#include "lib/json/value.h"
#include "lib/testutil/testutil.h"

namespace wispen::endpoint::hooks {
namespace {

namespace fs = std::filesystem;

const std::string kBuiltHandler = std::string(WISPEN_BINARY_DIR) + "/cmd/wispen-hooks";

uint32_t Mode(const fs::path& p) {
  struct stat st;
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

std::string RunLine(const std::string& line) {
  std::string out;
  FILE* p = ::popen(line.c_str(), "r");
  if (p == nullptr) return out;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  ::pclose(p);
  return out;
}

class ClaudeTest : public testutil::TempHomeTest {
 protected:
  fs::path UserSettings() const { return Home() / ".claude" / "settings.json"; }
  std::string Prefix() const {
    return "'" + (UserBaseDir() / "hooks" / "wispen-hooks").string() +
           "' --platform claude --log '" + (UserBaseDir() / "logs" / "runtime.jsonl").string() +
           "' --config '" + (UserBaseDir() / "config.json").string() + "'";
  }
  json::Value Parsed(const fs::path& p) {
    auto v = json::Parse(testutil::ReadFileOrDie(p));
    EXPECT_TRUE(v);
    return v ? *v : json::Value();
  }
};

TEST_F(ClaudeTest, FreshInstallWritesHandlerAndTenEvents) {
  auto status = InstallClaude("", "", true);
  ASSERT_TRUE(status) << status.error().Message();
  const fs::path handler = UserBaseDir() / "hooks" / "wispen-hooks";
  EXPECT_EQ(EncodeClaudeStatus(*status),
            "{\"installed\":true,\"binary_path\":\"" + handler.string() +
                "\",\"settings_path\":\"" + UserSettings().string() +
                "\",\"message\":\"Claude Code endpoint hooks installed\"}");
  EXPECT_EQ(Mode(handler), 0755u);
  EXPECT_TRUE(testutil::ReadFileOrDie(handler) == testutil::ReadFileOrDie(kBuiltHandler));
  EXPECT_EQ(RunLine("'" + handler.string() + "' version"), std::string(WISPEN_TEST_VERSION) + "\n");

  EXPECT_EQ(Mode(UserSettings()), 0600u);
  const std::string text = testutil::ReadFileOrDie(UserSettings());
  ASSERT_FALSE(text.empty());
  EXPECT_NE(text.back(), '\n');
  json::Value doc = Parsed(UserSettings());
  const json::Value* hooks = doc.Find("hooks");
  ASSERT_NE(hooks, nullptr);
  EXPECT_EQ(doc.members().size(), 1u);
  struct Row {
    const char* event;
    const char* matcher;
    const char* word;
    const char* timeout;
  };
  const Row rows[] = {
      {"SessionStart", nullptr, "session-start", nullptr},
      {"UserPromptSubmit", nullptr, "prompt-submit", "30"},
      {"PreToolUse",
       "Bash|PowerShell|Edit|Write|MultiEdit|Read|Glob|Grep|WebFetch|WebSearch|Agent|mcp__.*",
       "pre-tool", nullptr},
      {"PostToolUse", "*", "post-tool", nullptr},
      {"PostToolUseFailure", "*", "post-tool", nullptr},
      {"Stop", nullptr, "stop", "45"},
      {"SubagentStart", nullptr, "subagent-start", nullptr},
      {"SubagentStop", nullptr, "subagent-stop", nullptr},
      {"PermissionRequest", "*", "permission-request", nullptr},
      {"SessionEnd", nullptr, "session-end", nullptr},
  };
  EXPECT_EQ(hooks->members().size(), std::size(rows));
  for (const Row& row : rows) {
    const json::Value* list = hooks->Find(row.event);
    ASSERT_NE(list, nullptr) << row.event;
    ASSERT_EQ(list->items().size(), 1u) << row.event;
    const json::Value& group = list->items()[0];
    ASSERT_EQ(group.members().size(), row.matcher ? 2u : 1u) << row.event;
    if (row.matcher) {
      EXPECT_EQ(group.members()[0].key, "matcher");
      EXPECT_EQ(group.members()[0].value.text(), row.matcher);
    }
    EXPECT_EQ(group.members().back().key, "hooks");
    const json::Value& entry = group.Find("hooks")->items().at(0);
    std::vector<std::string> keys;
    for (const json::Member& m : entry.members()) keys.push_back(m.key);
    const std::vector<std::string> want_keys =
        row.timeout ? std::vector<std::string>{"type", "command", "timeout"}
                    : std::vector<std::string>{"type", "command"};
    EXPECT_EQ(keys, want_keys) << row.event;
    EXPECT_EQ(entry.Find("type")->text(), "command");
    EXPECT_EQ(entry.Find("command")->text(), Prefix() + " " + row.word) << row.event;
    if (row.timeout) {
      EXPECT_EQ(entry.Find("timeout")->text(), row.timeout);
    }
  }

  ClaudeStatus st = ClaudeHookStatus("user", "", true);
  EXPECT_EQ(EncodeClaudeStatus(st),
            "{\"installed\":true,\"binary_path\":\"" + handler.string() +
                "\",\"settings_path\":\"" + UserSettings().string() +
                "\",\"message\":\"Claude Code endpoint hooks are installed\"}");
}

TEST_F(ClaudeTest, SeededSettingsSurviveInstallAndUninstall) {
  const std::string seed =
      "{\n  \"permissions\": {\"allow\": [\"Bash(ls:*)\"]},\n  \"env\": {\"A\": \"1\"},\n"
      "  \"hooks\": {\n    \"Stop\": [{\"hooks\": [{\"type\": \"command\", \"command\": "
      "\"notify-send done\", \"statusMessage\": \"Notifying\"}]}],\n"
      "    \"PreToolUse\": [{\"matcher\": \"Bash\", \"hooks\": [{\"type\": \"command\", "
      "\"command\": \"'/x/wispen-hooks' --platform codex --log '/l' pre-tool\"}]}]\n  },\n"
      "  \"model\": \"opus\"\n}\n";
  testutil::WriteFileOrDie(UserSettings(), seed);
  auto seed_value = json::Parse(seed);
  ASSERT_TRUE(seed_value);

  ASSERT_TRUE(InstallClaude("user", "", true));
  const std::string once = testutil::ReadFileOrDie(UserSettings());
  ASSERT_TRUE(InstallClaude("user", "", true));
  EXPECT_EQ(testutil::ReadFileOrDie(UserSettings()), once);

  json::Value doc = Parsed(UserSettings());
  const auto& stop = doc.Find("hooks")->Find("Stop")->items();
  ASSERT_EQ(stop.size(), 2u);
  EXPECT_EQ(stop[0], seed_value->Find("hooks")->Find("Stop")->items()[0]);
  EXPECT_EQ(stop[1].Find("hooks")->items()[0].Find("command")->text(), Prefix() + " stop");
  const auto& pre = doc.Find("hooks")->Find("PreToolUse")->items();
  ASSERT_EQ(pre.size(), 2u);
  EXPECT_EQ(pre[0].Find("matcher")->text(), "Bash");

  auto removed = UninstallClaude("user", "", true);
  ASSERT_TRUE(removed);
  EXPECT_EQ(EncodeClaudeStatus(*removed),
            "{\"installed\":false,\"settings_path\":\"" + UserSettings().string() +
                "\",\"message\":\"Claude Code endpoint hooks removed\"}");
  json::Value after = Parsed(UserSettings());
  EXPECT_EQ(json::Encode(after), json::Encode(*seed_value));
  removed = UninstallClaude("user", "", true);
  ASSERT_TRUE(removed);
  EXPECT_FALSE(removed->installed);
  EXPECT_EQ(removed->message, "Claude Code endpoint hooks were not present");
}

TEST_F(ClaudeTest, HandFormattedSettingsKeepTheirBytes) {
  // Keys out of byte order, four-space and tab indents, a compact array, an
  // escape the writer would spell differently, a user hook and no final
  // newline: install adds only its entries, uninstall gives the file back.
  const std::string seed =
      "{\n"
      "    \"model\": \"opus\",\n"
      "    \"hooks\": {\n"
      "        \"Stop\": [\n"
      "            {\"hooks\": [{\"type\": \"command\", \"command\": \"say <done>\"}]}\n"
      "        ]\n"
      "    },\n"
      "    \"env\" : {\"A\":\"\\u00e9\",\t\"B\": \"2\"},\n"
      "    \"permissions\": {\"allow\": [\"Bash(ls:*)\"]}\n"
      "}";
  testutil::WriteFileOrDie(UserSettings(), seed);
  ASSERT_TRUE(InstallClaude("user", "", true));
  const std::string installed = testutil::ReadFileOrDie(UserSettings());
  std::string text = installed;
  const std::string prefix = Prefix();
  for (size_t at = text.find(prefix); at != std::string::npos; at = text.find(prefix, at)) {
    text.replace(at, prefix.size(), "P");
  }
  // Each new group laid out with the file's four-space step at its depth.
  auto group = [](const std::string& at, std::string_view matcher, std::string_view word,
                  std::string_view timeout) {
    const std::string in = at + "    ";
    std::string g = at + "{\n";
    if (!matcher.empty()) g += in + "\"matcher\": \"" + std::string(matcher) + "\",\n";
    g += in + "\"hooks\": [\n" + in + "    {\n" + in + "        \"type\": \"command\",\n" + in +
         "        \"command\": \"P " + std::string(word) + "\"";
    if (!timeout.empty()) g += ",\n" + in + "        \"timeout\": " + std::string(timeout);
    g += "\n" + in + "    }\n" + in + "]\n" + at + "}";
    return g;
  };
  const std::string at = "            ";
  auto event = [&](std::string_view name, std::string_view matcher, std::string_view word,
                   std::string_view timeout) {
    return ",\n        \"" + std::string(name) + "\": [\n" + group(at, matcher, word, timeout) +
           "\n        ]";
  };
  const std::string want =
      "{\n"
      "    \"model\": \"opus\",\n"
      "    \"hooks\": {\n"
      "        \"Stop\": [\n"
      "            {\"hooks\": [{\"type\": \"command\", \"command\": \"say <done>\"}]},\n" +
      group(at, "", "stop", "45") + "\n        ]" + event("SessionStart", "", "session-start", "") +
      event("UserPromptSubmit", "", "prompt-submit", "30") +
      event("PreToolUse", kClaudePreToolMatcher, "pre-tool", "") +
      event("PostToolUse", "*", "post-tool", "") +
      event("PostToolUseFailure", "*", "post-tool", "") +
      event("SubagentStart", "", "subagent-start", "") +
      event("SubagentStop", "", "subagent-stop", "") +
      event("PermissionRequest", "*", "permission-request", "") +
      event("SessionEnd", "", "session-end", "") +
      "\n"
      "    },\n"
      "    \"env\" : {\"A\":\"\\u00e9\",\t\"B\": \"2\"},\n"
      "    \"permissions\": {\"allow\": [\"Bash(ls:*)\"]}\n"
      "}";
  EXPECT_EQ(text, want);
  // A second install rewrites its own entries in place of the first.
  ASSERT_TRUE(InstallClaude("user", "", true));
  EXPECT_EQ(testutil::ReadFileOrDie(UserSettings()), installed);
  ASSERT_TRUE(UninstallClaude("user", "", true));
  EXPECT_EQ(testutil::ReadFileOrDie(UserSettings()), seed);

  // Other layouts come back whole after an install and an uninstall too.
  for (std::string other : {std::string("{}"), std::string("{\"model\":\"x\",\"env\":{}}\n"),
                            std::string("{\r\n\t\"z\": 1,\r\n\t\"a\": [1, 2]\r\n}\r\n"),
                            std::string("{\"hooks\": {\"Stop\": [{\"hooks\": [{\"command\": "
                                        "\"own\"}]}]},\n  \"b\": true}")}) {
    testutil::WriteFileOrDie(UserSettings(), other);
    ASSERT_TRUE(InstallClaude("user", "", true)) << other;
    EXPECT_TRUE(ClaudeHookStatus("user", "", true).installed) << other;
    const std::string first = testutil::ReadFileOrDie(UserSettings());
    ASSERT_TRUE(InstallClaude("user", "", true)) << other;
    EXPECT_EQ(testutil::ReadFileOrDie(UserSettings()), first);
    ASSERT_TRUE(UninstallClaude("user", "", true)) << other;
    EXPECT_EQ(testutil::ReadFileOrDie(UserSettings()), other);
  }
}

TEST_F(ClaudeTest, UnparsableSettingsAreNeverTouched) {
  for (std::string text : {"{\n  // a comment\n  \"model\": \"x\"\n}\n", "", "{\"hooks\": []}"}) {
    testutil::WriteFileOrDie(UserSettings(), text);
    EXPECT_FALSE(InstallClaude("", "", true)) << text;
    EXPECT_FALSE(UninstallClaude("", "", true)) << text;
    EXPECT_EQ(testutil::ReadFileOrDie(UserSettings()), text);
    ClaudeStatus st = ClaudeHookStatus("", "", true);
    EXPECT_FALSE(st.installed);
    EXPECT_EQ(st.message, "Claude Code endpoint hooks are not installed");
  }
}

TEST_F(ClaudeTest, OlderPreToolMatcherAsksForReinstall) {
  struct Case {
    Level level;
    fs::path settings;
    std::string tail;
  };
  fs::create_directories(fs::current_path());
  const Case cases[] = {
      {"user", UserSettings(), ""},
      {"project", fs::current_path() / ".claude" / "settings.json", " --level project"},
  };
  for (const Case& c : cases) {
    testutil::WriteFileOrDie(
        c.settings,
        "{\"hooks\": {\"PreToolUse\": [{\"matcher\": \"Bash|Edit\", \"hooks\": [{\"type\": "
        "\"command\", \"command\": \"" +
            Prefix() +
            " pre-tool\"}]}, {\"matcher\": \"Read\", "
            "\"hooks\": [{\"command\": \"audit --log x\"}]}]}}");
    ClaudeStatus st = ClaudeHookStatus(c.level, "", true);
    EXPECT_TRUE(st.installed) << c.level;
    EXPECT_TRUE(st.needs_reinstall) << c.level;
    EXPECT_EQ(st.message,
              "Wispen's Claude Code pre-tool hook uses an older matcher; rerun wispen endpoint "
              "hooks install --harness claude" +
                  c.tail + " to rewrite it");
    EXPECT_NE(EncodeClaudeStatus(st).find("{\"installed\":true,\"needs_reinstall\":true,"),
              std::string::npos);

    ASSERT_TRUE(InstallClaude(c.level, "", true));
    st = ClaudeHookStatus(c.level, "", true);
    EXPECT_FALSE(st.needs_reinstall);
    json::Value doc = Parsed(c.settings);
    const auto& pre = doc.Find("hooks")->Find("PreToolUse")->items();
    ASSERT_EQ(pre.size(), 2u);
    EXPECT_EQ(pre[0].Find("matcher")->text(), "Read");
    EXPECT_EQ(pre[1].Find("matcher")->text(), kClaudePreToolMatcher);
  }
  // A foreign group under any matcher, and the system's line of another
  // platform, never ask for it.
  testutil::WriteFileOrDie(
      UserSettings(),
      "{\"hooks\": {\"PreToolUse\": [{\"matcher\": \"Bash\", \"hooks\": [{\"command\": "
      "\"lint --log x pre-tool\"}, {\"command\": \"/x/wispen-hooks --platform codex --log l "
      "pre-tool\"}]}], \"Stop\": [{\"hooks\": [{\"command\": \"" +
          Prefix() + " stop\"}]}]}}");
  ClaudeStatus st = ClaudeHookStatus("", "", true);
  EXPECT_TRUE(st.installed);
  EXPECT_FALSE(st.needs_reinstall);
}

TEST_F(ClaudeTest, NothingToDoAndNothingCarried) {
  auto removed = UninstallClaude("", "", true);
  ASSERT_TRUE(removed);
  EXPECT_FALSE(removed->installed);
  EXPECT_EQ(removed->message, "Claude Code endpoint hooks were not present");
  EXPECT_FALSE(fs::exists(UserSettings()));

  auto none = std::make_shared<embedded::MemoryFileSet>(
      std::map<std::string, std::string, std::less<>>{{"hooks.bin.README", "note"}});
  testutil::Override guard{embedded::Files,
                           [none] { return std::shared_ptr<const embedded::FileSet>(none); }};
  embedded::detail::ResetHookBinary();
  auto r = InstallClaude("", "", true);
  embedded::detail::ResetHookBinary();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "no hooks binary embedded; run make build-hooks-current");
  EXPECT_FALSE(fs::exists(Home() / ".claude"));
  EXPECT_FALSE(fs::exists(Home() / ".wispen"));
}

TEST_F(ClaudeTest, LevelsAndConfigDir) {
  fs::path moved = TempDir() / "claude-config";
  SetEnv("CLAUDE_CONFIG_DIR", moved.string());
  auto status = InstallClaude("", "", true);
  ASSERT_TRUE(status);
  EXPECT_EQ(status->settings_path, (moved / "settings.json").string());
  EXPECT_TRUE(fs::exists(moved / "settings.json"));
  EXPECT_FALSE(fs::exists(UserSettings()));

  auto global = InstallClaude("global", "", true);
  ASSERT_FALSE(global);
  EXPECT_EQ(global.error().Message(), "unknown hook level \"global\"");
  ClaudeStatus st = ClaudeHookStatus("global", "", true);
  EXPECT_EQ(EncodeClaudeStatus(st),
            "{\"installed\":false,\"message\":\"unknown hook level \\\"global\\\"\"}");
}

TEST_F(ClaudeTest, SystemLogPathNamesTheSystemConfiguration) {
  std::string logs = (runtimelog::config::SystemLogDir() / "runtime.jsonl").string();
  const std::string pd = ProgramData().string();
  // Other letter case in the part below ProgramData.
  std::string shouted = pd + "/WISPEN/endpoint/LOGS/runtime.jsonl";
  ASSERT_TRUE(InstallClaude("", shouted, true));
  std::string text = testutil::ReadFileOrDie(UserSettings());
  EXPECT_NE(text.find("--config '" + runtimelog::config::ConfigPath(false).string() + "' stop"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("--log '" + shouted + "'"), std::string::npos);

  ASSERT_TRUE(InstallClaude("", pd + "/Wispen/EndpointOld/logs/runtime.jsonl", true));
  text = testutil::ReadFileOrDie(UserSettings());
  EXPECT_NE(text.find("--config '" + (UserBaseDir() / "config.json").string() + "' stop"),
            std::string::npos)
      << text;
}

TEST_F(ClaudeTest, HandlerAlwaysStartsWhileInstallsReplaceIt) {
  ASSERT_TRUE(InstallClaude("", "", true));
  const fs::path handler = UserBaseDir() / "hooks" / "wispen-hooks";
  const fs::path stop = TempDir() / "stop";
  const fs::path failures = TempDir() / "failures";
  const fs::path runs = TempDir() / "runs";
  // Another process runs the handler's `version` in a loop until told to stop.
  const std::string loop =
      "n=0; while [ ! -e '" + stop.string() + "' ]; do out=$('" + handler.string() +
      "' version) || echo \"exit $?\" >>'" + failures.string() +
      "'; [ \"$out\" = '" WISPEN_TEST_VERSION "' ] || echo \"out $out\" >>'" + failures.string() +
      "'; n=$((n+1)); done; echo $n >'" + runs.string() + "'";
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::execl("/bin/sh", "sh", "-c", loop.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  for (int i = 0; i < 20; ++i) {
    auto r = InstallClaude("", "", true);
    ASSERT_TRUE(r) << r.error().Message();
    ::usleep(5000);
  }
  testutil::WriteFileOrDie(stop, "");
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_FALSE(fs::exists(failures)) << testutil::ReadFileOrDie(failures);
  EXPECT_GT(std::stoi(testutil::ReadFileOrDie(runs)), 0);

  ASSERT_TRUE(UninstallClaude("", "", true));
  EXPECT_TRUE(fs::exists(handler));
  EXPECT_EQ(Mode(handler), 0755u);
}

}  // namespace
}  // namespace wispen::endpoint::hooks
