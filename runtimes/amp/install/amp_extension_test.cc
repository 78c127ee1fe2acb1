// Amp's extension folders.
#include "runtimes/amp/install/amp.h"

#include <gtest/gtest.h>

#include <string>

#include "internal/endpoint/hooks/plugin_test.h"

namespace wispen::endpoint::hooks {
namespace {

using namespace testing;  // NOLINT: test helpers

class AmpExtensionTest : public PluginFileTest {};

// The folder of each level: the variables Amp reads, the project's
// folder, the levels it refuses; without a home, what still resolves.
TEST_F(AmpExtensionTest, FoldersPerLevel) {
  const std::string home = Home().string();
  const FolderCase cases[] = {
      {"amp xdg absolute", AmpPluginPath, "user", {{"XDG_CONFIG_HOME", "/xdg"}},
       "/xdg/amp/plugins/wispen.ts"},
      {"amp xdg tilde", AmpPluginPath, "", {{"XDG_CONFIG_HOME", "~/cfg"}},
       home + "/cfg/amp/plugins/wispen.ts"},
      {"amp xdg relative", AmpPluginPath, "user", {{"XDG_CONFIG_HOME", "rel/cfg"}},
       home + "/.config/amp/plugins/wispen.ts"},
      {"amp project", AmpPluginPath, "project", {}, ".amp/plugins/wispen.ts"},
      {"amp unknown level", AmpPluginPath, "global", {}, "unknown hook level \"global\"", true},
  };
  ExpectFolders(cases, {"XDG_CONFIG_HOME"});

  // Without a home the user level fails with the lookup's error.
  testutil::Override no_home{UserHomeDir,
                             []() -> Result<std::string> { return errors::New("no home"); }};
  SetEnv("XDG_CONFIG_HOME", std::nullopt);
  ExpectNoHome(AmpPluginPath("user"), "no home");
  ExpectNoHome(AmpPluginPathForHome("", "user"),
               "home directory is required to resolve the Amp plugin path");
}

}  // namespace
}  // namespace wispen::endpoint::hooks
