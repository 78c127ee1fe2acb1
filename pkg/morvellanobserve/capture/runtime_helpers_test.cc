#include "pkg/morvellanobserve/capture/runtime_helpers.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "lib/testutil/testutil.h"
#include "runtimes/catalog/catalog.h"

namespace wispen::morvellanobserve {
namespace {

TEST(Antigravity, Helpers) {
  EXPECT_TRUE(IsAntigravityUserInput("", "user_input"));
  EXPECT_TRUE(IsAntigravityUserInput("User_Explicit", ""));
  EXPECT_FALSE(IsAntigravityUserInput("model", "PLANNER"));
  EXPECT_EQ(AntigravityPrompt("x <USER_REQUEST> do it </USER_REQUEST> y"), "do it");
  EXPECT_EQ(AntigravityPrompt("<USER_REQUEST>open"), "open");
  EXPECT_EQ(AntigravityPrompt("  plain </USER_REQUEST> "), "plain </USER_REQUEST>");
  struct Case {
    std::string name, action;
  } cases[] = {
      {"Run_Command", "command.executed"},
      {"mcp_run_shell", "mcp.tool_invoked"},
      {"read_terminal", "command.executed"},
      {"browse", ""},
      {"view_file", "file.read"},
      {"write_to_file", "file.modified"},
      {"create_thing", "file.modified"},
      {"read_url", "file.read"},
  };
  for (const auto& c : cases) EXPECT_EQ(AntigravityToolAction(c.name), c.action) << c.name;
  auto args = json::Parse(R"({"TargetFile":"  ","AbsolutePath":" /a ","SearchPath":"/b"})");
  ASSERT_TRUE(args);
  EXPECT_EQ(AntigravityToolPath(*args), " /a ");
  EXPECT_EQ(AntigravityToolPath(json::Value()), "");
}

class RuntimeDirs : public testutil::TempHomeTest {};

TEST_F(RuntimeDirs, ConfigDirAndStore) {
  using runtimes::catalog::Runtime;
  {
    testutil::ScopedEnv env("CLAUDE_CONFIG_DIR", "  ");
    EXPECT_EQ(RuntimeConfigDir(Runtime::kClaudeCode, "/h"), "/h/.claude");
    EXPECT_EQ(RuntimeConfigDir(Runtime::kClaudeCode, " "), "");
  }
  {
    testutil::ScopedEnv env("CLAUDE_CONFIG_DIR", " /cfg ");
    EXPECT_EQ(RuntimeConfigDir(Runtime::kClaudeCode, "/h"), "/cfg");
  }
  {
    // The variables are tried in their order; a blank one is passed over.
    testutil::ScopedEnv first("OMO_CODING_AGENT_DIR", " ");
    testutil::ScopedEnv second("SENPI_CODING_AGENT_DIR", "/senpi");
    testutil::ScopedEnv third("PI_CODING_AGENT_DIR", "/pi");
    EXPECT_EQ(RuntimeConfigDir(Runtime::kSenpi, "/h"), "/senpi");
  }
  // A runtime with no variable set and no home folder of its own has none.
  EXPECT_EQ(RuntimeConfigDir(Runtime::kGrokBot, "/h"), "");
  namespace fs = std::filesystem;
  fs::path base = TempDir();
  fs::create_directories(base / "real" / "projects");
  fs::create_directory_symlink(base / "real", base / "link");
  EXPECT_TRUE(TranscriptInStore((base / "link").string(),
                                (base / "link" / "projects" / "a.jsonl").string()));
  EXPECT_TRUE(TranscriptInStore((base / "link").string(),
                                (base / "real" / "projects" / "a.jsonl").string()));
  EXPECT_FALSE(TranscriptInStore((base / "link").string(), (base / "link").string()));
  EXPECT_FALSE(TranscriptInStore((base / "link").string(), (base / "other" / "a").string()));
  EXPECT_FALSE(TranscriptInStore("", (base / "a").string()));
}

TEST(IsWispenOnlyAction, Cases) {
  EXPECT_TRUE(IsWispenOnlyAction(" Session.Shared "));
  EXPECT_TRUE(IsWispenOnlyAction("gateway.history_unverified"));
  EXPECT_FALSE(IsWispenOnlyAction("tool.invoked"));
}

}  // namespace
}  // namespace wispen::morvellanobserve
