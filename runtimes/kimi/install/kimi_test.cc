#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/endpoint/hooks/toml_hooks_test.h"
#include "lib/toml/toml.h"
#include "runtimes/kimi/install/kimi.h"

namespace wispen::endpoint::hooks {
namespace {

using namespace testing;  // NOLINT: test helpers

constexpr std::string_view kKimiMarker =
    "# Wispen endpoint telemetry. Managed by `wispen endpoint hooks install --harness kimi`.";

class KimiHooksTest : public TomlHookFileTest {
 protected:
  void SetUp() override {
    TomlHookFileTest::SetUp();
    SetEnv("KIMI_CODE_HOME", (TempDir() / "km").string());
  }
  fs::path Kimi() const { return TempDir() / "km" / "config.toml"; }
  std::string KimiBlock(const std::string& nl = "\n") const {
    const std::tuple<const char*, const char*, int> rows[] = {
        {"SessionStart", "session-start", 10},
        {"UserPromptSubmit", "prompt-submit", 30},
        {"PreToolUse", "pre-tool", 10},
        {"PostToolUse", "post-tool", 10},
        {"PostToolUseFailure", "post-tool", 10},
        {"PermissionRequest", "permission-request", 10},
        {"PermissionResult", "permission-request", 10},
        {"Stop", "stop", 45},
        {"SessionEnd", "session-end", 45},
        {"SubagentStart", "subagent-start", 10},
        {"SubagentStop", "subagent-stop", 10},
        {"PreCompact", "pre-compact", 10},
        {"PostCompact", "post-compact", 10}};
    std::string out = std::string(kKimiMarker) + nl;
    bool first = true;
    for (const auto& [event, word, timeout] : rows) {
      if (!first) out += nl;
      first = false;
      out += "[[hooks]]" + nl + "event = '" + event + "'" + nl +
             "command = " + B(Prefix("kimi") + " " + word) + nl +
             "timeout = " + std::to_string(timeout) + nl;
    }
    return out;
  }
};

TEST_F(KimiHooksTest, KimiAppendsUnderTheMarkerAndStripsAgain) {
  const std::string seed = "[ui]\ntheme = \"dark\"\n";
  fs::create_directories(Kimi().parent_path());
  testutil::WriteFileOrDie(Kimi(), seed);
  auto st = InstallKimi("", "", true);
  ASSERT_TRUE(st) << st.error().Message();
  EXPECT_EQ(EncodeHookFileStatus(*st, kKimiPathKey),
            "{\"installed\":true,\"binary_path\":\"" +
                (UserBaseDir() / "hooks" / "wispen-hooks").string() + "\",\"hooks_path\":\"" +
                Kimi().string() + "\",\"message\":\"Kimi Code endpoint hooks installed\"}");
  const std::string installed = testutil::ReadFileOrDie(Kimi());
  EXPECT_EQ(installed, seed + "\n" + KimiBlock());
  EXPECT_EQ(Entries(Kimi()), 13u);
  ASSERT_TRUE(InstallKimi("user", "", true));
  EXPECT_EQ(testutil::ReadFileOrDie(Kimi()), installed);
  EXPECT_TRUE(KimiHookStatus("", "", true).installed);
  auto un = UninstallKimi("", "", true);
  ASSERT_TRUE(un) << un.error().Message();
  EXPECT_EQ(un->message, "Kimi Code endpoint hooks removed");
  EXPECT_EQ(testutil::ReadFileOrDie(Kimi()), seed);
  EXPECT_EQ(KimiHookStatus("", "", true).message, "Kimi Code endpoint hooks are not installed");
}

TEST_F(KimiHooksTest, NewFileCRLFOtherPathsAndForeignBlocks) {
  // No file: the marker and the blocks only, owner-only.
  ASSERT_TRUE(InstallKimi("", "", true));
  EXPECT_EQ(testutil::ReadFileOrDie(Kimi()), KimiBlock());
  EXPECT_EQ(Mode(Kimi()), 0600u);
  // An older install with other paths in the middle of a CR LF file, a
  // foreign block and a block of the other runtime: the old set goes, the
  // rest stays byte for byte, the new set comes last in CR LF.
  std::string old = KimiBlock("\r\n");
  for (size_t at = old.find(UserBaseDir().string()); at != std::string::npos;
       at = old.find(UserBaseDir().string(), at + 1)) {
    old.replace(at, UserBaseDir().string().size(), "/old/base");
  }
  const std::string head = "model = \"k2\" # mine\r\n\r\n";
  const std::string tail =
      "[[hooks]] # mine\r\nevent = \"Stop\"\r\ncommand = \"notify-send done\"\r\n\r\n"
      "[[hooks]]\r\nevent = \"Stop\"\r\ncommand = \"" +
      Prefix("mistral_vibe") + " vibe-event\"\r\n\r\n[tools]\r\nx = 1\r\n";
  testutil::WriteFileOrDie(Kimi(), head + old + "\r\n" + tail);
  ASSERT_TRUE(InstallKimi("", "", true));
  EXPECT_EQ(testutil::ReadFileOrDie(Kimi()),
            "model = \"k2\" # mine\r\n" + tail + "\r\n" + KimiBlock("\r\n"));
  EXPECT_EQ(Entries(Kimi()), 15u);
  ASSERT_TRUE(UninstallKimi("", "", true));
  EXPECT_EQ(testutil::ReadFileOrDie(Kimi()), "model = \"k2\" # mine\r\n" + tail);
}

TEST_F(KimiHooksTest, RefusalsWriteNothing) {
  fs::create_directories(Kimi().parent_path());
  const std::string multi =
      "[[hooks]]\nevent = \"Stop\"\ncommand = \"\"\"\nnotify-send done\"\"\"\n";
  struct Case {
    std::string name;
    std::string text, want;
  };
  const Case cases[] = {
      {"inline array", "hooks = []\n",
       Kimi().string() +
           " defines `hooks` as an inline array, and TOML does not allow [[hooks]] entries to be "
           "added after one -- appending would leave a config file Kimi Code refuses to start "
           "with. Rewrite the existing hooks as [[hooks]] blocks and run the install again"},
      {"not toml", "a = \n", Kimi().string() + " is not valid TOML (toml: line "},
      {"multi-line foreign command", multi,
       "Wispen's edit to " + Kimi().string() +
           " would have left 14 hook entries rather than 14; the file was left unchanged"},
  };
  for (const Case& c : cases) {
    testutil::WriteFileOrDie(Kimi(), c.text);
    auto r = InstallKimi("", "", true);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().Message().substr(0, c.want.size()), c.want) << c.name;
    EXPECT_EQ(testutil::ReadFileOrDie(Kimi()), c.text) << c.name;
  }
  // The not-TOML message ends with the way out.
  testutil::WriteFileOrDie(Kimi(), "a = \n");
  auto bad = InstallKimi("", "", true);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().Message().ends_with(
      "). Kimi Code refuses to start on a config it cannot load, so Wispen will not write into "
      "one -- fix the file and run the install again"));
  // Removal from a file that does not decode: nothing removed, no error.
  auto un = UninstallKimi("", "", true);
  ASSERT_TRUE(un);
  EXPECT_EQ(un->message, "Kimi Code endpoint hooks were not present");
  // Own entries inside an inline array are found but no line can go.
  testutil::WriteFileOrDie(
      Kimi(), "hooks = [{event = \"Stop\", command = \"" + Prefix("kimi") + " stop\"}]\n");
  auto inline_own = UninstallKimi("", "", true);
  ASSERT_FALSE(inline_own);
  EXPECT_EQ(inline_own.error().Message(),
            "Wispen's edit to " + Kimi().string() +
                " would have left 1 hook entries rather than 0; the file was left unchanged");

  for (const char* level : {"project", "team"}) {
    auto k = InstallKimi(level, "", true);
    ASSERT_FALSE(k);
    if (std::string_view(level) == "team") {
      EXPECT_EQ(k.error().Message(), "unknown hook level \"team\"");
      continue;
    }
    EXPECT_EQ(k.error().Message(),
              "Kimi Code has no project-scoped hook configuration: it reads one user-level "
              "config.toml, and the project-local .kimi-code directory holds only a workspace "
              "override and an MCP server list. Install at user scope, which covers every project "
              "on this machine, or point KIMI_CODE_HOME at a per-project data root and install "
              "again under it");
  }
}

TEST(TomlHookBlocks, HeadersAndBlockLines) {
  using namespace detail;  // NOLINT
  EXPECT_TRUE(tomlHookHeader("[[hooks]] # mine"));
  EXPECT_TRUE(tomlHookHeader("  [[ hooks ]]"));
  EXPECT_FALSE(tomlHookHeader("[hooks]"));
  EXPECT_FALSE(tomlHookHeader("[[hooks.x]]"));
  EXPECT_EQ(tomlCountHookHeaders("[[hooks]]\na = 1\n[[hooks]]\r\n"), 2);
  tomlHookEntry e = tomlEntryFromBlock(
      kimiFamily(), {"[[hooks]]", "event = 'Stop' # c", "timeout = 5", "timeout = 7", "junk",
                     "command=\"a\\tb\"", "matcher = x y"});
  EXPECT_EQ(e, (tomlHookEntry{"Stop", "x y", "a\tb", 7}));
  // A line inside a multi-line string that reads like a header ends the block.
  stripped s = stripTomlHooks(kimiFamily(), "[[hooks]]\ncommand = '''\n[x]\n'''\n");
  EXPECT_EQ(s.foreign.size(), 1u);
  EXPECT_EQ(s.text, "[[hooks]]\ncommand = '''\n[x]\n'''\n");
}

}  // namespace
}  // namespace wispen::endpoint::hooks
