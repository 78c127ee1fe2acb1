// Prime Agent's extension folders.
#include "runtimes/prime/install/prime.h"

#include <gtest/gtest.h>

#include <string>

#include "internal/endpoint/hooks/plugin_test.h"

namespace wispen::endpoint::hooks {
namespace {

using namespace testing;  // NOLINT: test helpers

class PrimeExtensionTest : public PluginFileTest {};

// The folder of each level: the variables Prime Agent reads, the project's
// folder, the levels it refuses; without a home, what still resolves.
TEST_F(PrimeExtensionTest, FoldersPerLevel) {
  const std::string home = Home().string();
  const FolderCase cases[] = {
      {"prime default", PrimeExtensionPath, "user", {},
       home + "/.prime/agent/extensions/wispen.ts"},
      {"prime variable", PrimeExtensionPath, "user",
       {{"PRIME_AGENT_CODING_AGENT_DIR", "~/prime"}}, home + "/prime/extensions/wispen.ts"},
      {"prime project", PrimeExtensionPath, "project", {}, ".prime/agent/extensions/wispen.ts"},
  };
  ExpectFolders(cases, {"PRIME_AGENT_CODING_AGENT_DIR"});

  // Without a home the project level goes on.
  testutil::Override no_home{UserHomeDir,
                             []() -> Result<std::string> { return errors::New("no home"); }};
  SetEnv("PRIME_AGENT_CODING_AGENT_DIR", std::nullopt);
  auto project = PrimeExtensionPath("project");
  ASSERT_TRUE(project);
  EXPECT_EQ(project->string(), ".prime/agent/extensions/wispen.ts");
  ExpectNoHome(PrimeExtensionPathForHome("", "user"),
               "home directory is required to resolve the Prime Agent extension path");
}

}  // namespace
}  // namespace wispen::endpoint::hooks
