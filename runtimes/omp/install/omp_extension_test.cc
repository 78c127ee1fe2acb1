// Oh My Pi's extension folders.
#include "runtimes/omp/install/omp.h"

#include <gtest/gtest.h>

#include <string>

#include "internal/endpoint/hooks/plugin_test.h"

namespace wispen::endpoint::hooks {
namespace {

using namespace testing;  // NOLINT: test helpers

class OmpExtensionTest : public PluginFileTest {};

// The folder of each level: the variables Oh My Pi reads, the project's
// folder, the levels it refuses; without a home, what still resolves.
TEST_F(OmpExtensionTest, FoldersPerLevel) {
  const std::string home = Home().string();
  const std::string cwd = fs::current_path().string();
  const FolderCase cases[] = {
      {"omp default", OmpExtensionPath, "user", {}, home + "/.omp/agent/extensions/wispen.ts"},
      {"omp default profile overrides a reflected PI_PROFILE", OmpExtensionPath, "user",
       {{"OMP_PROFILE", "default"},
        {"PI_PROFILE", "work"},
        {"PI_CODING_AGENT_DIR", home + "/.omp/profiles/work/agent"}},
       home + "/.omp/agent/extensions/wispen.ts"},
      {"omp PI_PROFILE", OmpExtensionPath, "user", {{"PI_PROFILE", " work "}},
       home + "/.omp/profiles/work/agent/extensions/wispen.ts"},
      {"omp own agent dir", OmpExtensionPath, "user",
       {{"OMP_PROFILE", ""}, {"PI_PROFILE", "work"}, {"PI_CODING_AGENT_DIR", "/other/agent/"}},
       "/other/agent/extensions/wispen.ts"},
      {"omp relative agent dir made absolute", OmpExtensionPath, "user",
       {{"PI_CODING_AGENT_DIR", "rel/agent"}}, cwd + "/rel/agent/extensions/wispen.ts"},
      {"omp config dir and profile", OmpExtensionPath, "user",
       {{"PI_CONFIG_DIR", ".pix"}, {"OMP_PROFILE", "a.b_c-1"}},
       home + "/.pix/profiles/a.b_c-1/agent/extensions/wispen.ts"},
      {"omp capital letter", OmpExtensionPath, "user", {{"OMP_PROFILE", "Bad"}},
       "Oh My Pi profile \"Bad\" is not a valid profile name", true},
      {"omp device name", OmpExtensionPath, "user", {{"OMP_PROFILE", "con.txt"}},
       "Oh My Pi profile \"con.txt\" is not a valid profile name", true},
      {"omp trailing dot", OmpExtensionPath, "user", {{"PI_PROFILE", "a."}},
       "Oh My Pi profile \"a.\" is not a valid profile name", true},
      {"omp project", OmpExtensionPath, "project", {{"OMP_PROFILE", "Bad"}},
       ".omp/extensions/wispen.ts"},
  };
  ExpectFolders(cases, {"PI_CODING_AGENT_DIR",
                        "PI_CONFIG_DIR",
                        "OMP_PROFILE",
                        "PI_PROFILE"});

  ExpectNoHome(OmpExtensionPathForHome("", "user"),
               "home directory is required to resolve the Oh My Pi agent directory");
}

}  // namespace
}  // namespace wispen::endpoint::hooks
