// The data-driven candidate and managed-file helpers the runtimes' inventories
// are built from.
#include "internal/endpoint/harness/detect/candidates.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "lib/errors/errors.h"

namespace wispen::endpoint::harness {
namespace {

// Resolves a user folder under any home but an empty one.
Result<std::string> userDir(const std::string& home) {
  if (home.empty()) return errors::New("no home");
  return home + "/.tool";
}

constexpr ResolvedUserAndProjectFiles kFiles = {.runtime = "tool",
                                                .user_dir = userDir,
                                                .user = "settings.json",
                                                .project = ".tool/settings.json",
                                                .format = "json",
                                                .kind = "hook_config"};

TEST(ResolvedUserAndProjectCandidates, UserFileThenProjectFile) {
  ConfigCandidates rows;
  ResolvedUserAndProjectCandidates<kFiles>(rows, "/h", "/w");
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].runtime, "tool");
  EXPECT_EQ(rows[0].path, "/h/.tool/settings.json");
  EXPECT_EQ(rows[0].scope, "user");
  EXPECT_EQ(rows[0].format, "json");
  EXPECT_EQ(rows[0].kind, "hook_config");
  EXPECT_EQ(rows[1].path, "/w/.tool/settings.json");
  EXPECT_EQ(rows[1].scope, "project");
  EXPECT_EQ(rows[1].kind, "hook_config");
}

TEST(ResolvedUserAndProjectCandidates, UnresolvedUserFolderLeavesTheProjectFile) {
  ConfigCandidates rows;
  ResolvedUserAndProjectCandidates<kFiles>(rows, "", "/w");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].path, "/w/.tool/settings.json");
  EXPECT_EQ(rows[0].scope, "project");
}

constexpr std::string_view kWord = "tool";

TEST(PlatformFlagManaged, EitherSpellingOfTheFlag) {
  const struct {
    std::string_view bytes;
    bool managed;
  } cases[] = {
      {R"({"command": "wispen-hooks --platform tool"})", true},
      {R"({"command": "wispen-hooks --platform=tool"})", true},
      {R"({"command": "wispen-hooks --platform other"})", false},
      {R"({"command": "wispen-hooks --platform  tool"})", false},
      {"", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(PlatformFlagManaged<kWord>(c.bytes), c.managed) << c.bytes;
  }
  EXPECT_FALSE(PlatformFlagHeld("--platform ", ""));
}

}  // namespace
}  // namespace wispen::endpoint::harness
