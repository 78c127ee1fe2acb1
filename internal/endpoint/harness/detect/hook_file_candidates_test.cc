// Inventory rows derived from a runtime's descriptor: the files are the
// descriptor's hook files, listed under its id, and its own hooks are told
// by the hook commands or by its first --platform word.
#include "internal/endpoint/harness/detect/hook_file_candidates.h"

#include <gtest/gtest.h>

#include <string>

#include "lib/errors/errors.h"
#include "runtimes/catalog/catalog.h"

namespace wispen::endpoint::harness {
namespace {

using runtimes::catalog::Describe;
using runtimes::catalog::Runtime;

TEST(DescriptorHookFiles, UserThenProjectFileAsTheDescriptorNamesThem) {
  const Runtime r = Runtime::kAntigravity;
  InventoryParts parts = DescriptorHookFilesInventory<r>();
  ConfigCandidates rows;
  parts.candidates(rows, "/h", "/w");
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].runtime, Describe(r).id);
  EXPECT_EQ(rows[0].path, JoinPath({"/h", Describe(r).user_hook_file}));
  EXPECT_EQ(rows[0].scope, "user");
  EXPECT_EQ(rows[1].path, JoinPath({"/w", Describe(r).project_hook_file}));
  EXPECT_EQ(rows[1].scope, "project");
  for (const ConfigCandidate& row : rows) {
    EXPECT_EQ(row.format, "json");
    EXPECT_EQ(row.kind, "hook_config");
  }
  EXPECT_TRUE(parts.managed(R"({"command": "env WISPEN_ENDPOINT_MODE=1 x"})"));
  EXPECT_FALSE(parts.managed(R"({"command": "other"})"));
  EXPECT_EQ(parts.skill_roots, nullptr);
}

Result<std::string> toolDir(const std::string& home) {
  if (home.empty()) return errors::New("no home");
  return home + "/.tool";
}

TEST(DescriptorHookFiles, ResolvedUserFolderTakesTheFilesLastPart) {
  const Runtime r = Runtime::kCortexCode;
  InventoryParts parts = ResolvedHookFilesInventory<r, toolDir, kNativeConfig>();
  ConfigCandidates rows;
  parts.candidates(rows, "/h", "/w");
  ASSERT_EQ(rows.size(), 2u);
  const std::string user_file(Describe(r).user_hook_file);
  EXPECT_EQ(rows[0].path, "/h/.tool/" + user_file.substr(user_file.rfind('/') + 1));
  EXPECT_EQ(rows[0].kind, "native_config");
  EXPECT_EQ(rows[1].path, JoinPath({"/w", Describe(r).project_hook_file}));

  ConfigCandidates unresolved;
  parts.candidates(unresolved, "", "/w");
  ASSERT_EQ(unresolved.size(), 1u);
  EXPECT_EQ(unresolved[0].scope, "project");

  const std::string word(kFirstPlatform<r>);
  EXPECT_EQ(word, Describe(r).platforms.substr(0, Describe(r).platforms.find('\n')));
  EXPECT_TRUE(parts.managed("wispen-hooks --platform " + word + " stop"));
  EXPECT_TRUE(parts.managed("wispen-hooks --platform=" + word + " stop"));
  EXPECT_FALSE(parts.managed("wispen-hooks --platform other stop"));
}

void oneFile(ConfigCandidates& rows, const std::string& home, const std::string&) {
  AddCandidate(rows, "tool", JoinPath({home, ".tool/hooks.json"}), "user", "json", "hook_config");
}

TEST(DescriptorHookFiles, PlatformFlagInventoryKeepsItsOwnFiles) {
  const Runtime r = Runtime::kKiro;
  InventoryParts parts = PlatformFlagInventory<r, oneFile>();
  ConfigCandidates rows;
  parts.candidates(rows, "/h", "/w");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].path, "/h/.tool/hooks.json");
  const std::string word(kFirstPlatform<r>);
  EXPECT_TRUE(parts.managed("wispen-hooks --platform " + word + " stop"));
  EXPECT_TRUE(parts.managed("wispen-hooks --platform=" + word + " stop"));
  EXPECT_FALSE(parts.managed("wispen-hooks --platform other stop"));
  EXPECT_EQ(parts.skill_roots, nullptr);
}

TEST(DescriptorHookFiles, FirstPlatformOfAList) {
  EXPECT_EQ(kFirstPlatform<Runtime::kDevinCli>, "devin-cli");
}

}  // namespace
}  // namespace wispen::endpoint::harness
