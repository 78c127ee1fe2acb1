// The data-driven candidate and managed-file helpers the runtimes' inventories
// are built from.
#include "internal/endpoint/harness/detect/candidates.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>

#include "lib/errors/errors.h"
#include "runtimes/catalog/catalog.h"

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

std::optional<std::string> pluginDir(const std::string& home) {
  if (home.empty()) return std::nullopt;
  return home + "/.tool";
}

constexpr PluginFiles kPlugin = {runtimes::catalog::Runtime::kCline, pluginDir, "plugins/own.ts",
                                 ".tool/plugins/own.ts"};

TEST(PluginInventory, UserFileInTheFoundFolderThenProjectFile) {
  InventoryParts parts = PluginInventory<kPlugin>();
  const std::string id(runtimes::catalog::Describe(kPlugin.runtime).id);
  ConfigCandidates rows;
  parts.candidates(rows, "/h", "/w");
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].runtime, id);
  EXPECT_EQ(rows[0].path, "/h/.tool/plugins/own.ts");
  EXPECT_EQ(rows[0].scope, "user");
  EXPECT_EQ(rows[1].runtime, id);
  EXPECT_EQ(rows[1].path, "/w/.tool/plugins/own.ts");
  EXPECT_EQ(rows[1].scope, "project");
  for (const ConfigCandidate& row : rows) {
    EXPECT_EQ(row.format, "metadata_only");
    EXPECT_EQ(row.kind, "plugin");
    EXPECT_FALSE(row.volatile_);
  }

  ConfigCandidates no_home;
  parts.candidates(no_home, "", "/w");
  ASSERT_EQ(no_home.size(), 1u);
  EXPECT_EQ(no_home[0].scope, "project");
}

TEST(PluginInventory, OwnCopyByTheInstallMarker) {
  InventoryParts parts = PluginInventory<kPlugin>();
  const std::string marker(runtimes::catalog::Describe(kPlugin.runtime).install_marker);
  ASSERT_FALSE(marker.empty());
  EXPECT_TRUE(parts.managed("// " + marker + "\nexport default {}"));
  EXPECT_FALSE(parts.managed("export default {}"));
  EXPECT_FALSE(InstallMarkerHeld(runtimes::catalog::Runtime::kCline, ""));
}

}  // namespace
}  // namespace wispen::endpoint::harness
