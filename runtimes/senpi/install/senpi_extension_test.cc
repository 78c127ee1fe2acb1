// Senpi's extension folders.
#include "runtimes/senpi/install/senpi.h"

#include <gtest/gtest.h>

#include <string>

#include "internal/endpoint/hooks/plugin_test.h"

namespace wispen::endpoint::hooks {
namespace {

using namespace testing;  // NOLINT: test helpers

class SenpiExtensionTest : public PluginFileTest {};

// The folder of each level: the variables Senpi reads, the project's
// folder, the levels it refuses; without a home, what still resolves.
TEST_F(SenpiExtensionTest, FoldersPerLevel) {
  const std::string home = Home().string();
  const FolderCase cases[] = {
      {"senpi empty first variable ends the search", OmoExtensionPath, "user",
       {{"OMO_CODING_AGENT_DIR", ""}, {"PI_CODING_AGENT_DIR", "/pi/agent"}},
       home + "/.omo/agent/extensions/wispen.ts"},
      {"senpi second variable", OmoExtensionPath, "user",
       {{"SENPI_CODING_AGENT_DIR", "~/senpi"}, {"PI_CODING_AGENT_DIR", "/pi/agent"}},
       home + "/senpi/extensions/wispen.ts"},
      {"senpi pi variable", OmoExtensionPath, "user", {{"PI_CODING_AGENT_DIR", "/pi/agent"}},
       "/pi/agent/extensions/wispen.ts"},
      {"senpi project", OmoExtensionPath, "project", {}, ".omo/agent/extensions/wispen.ts"},
  };
  ExpectFolders(cases, {"OMO_CODING_AGENT_DIR",
                        "SENPI_CODING_AGENT_DIR",
                        "PI_CODING_AGENT_DIR"});

  ExpectNoHome(OmoExtensionPathForHome("", "user"),
               "home directory is required to resolve the Senpi extension path");
}

}  // namespace
}  // namespace wispen::endpoint::hooks
