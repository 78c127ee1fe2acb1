#include "runtimes/claude/store/locations.h"

#include <gtest/gtest.h>

#include "lib/testutil/testutil.h"

namespace wispen::claudesession {
namespace {

class LocationsTest : public testutil::TempHomeTest {};

TEST_F(LocationsTest, Table) {
  struct Case {
    std::string name;
    std::optional<std::string> config, injected, user;
    std::string home;
    std::string folder;
    bool injected_out;
    std::string state;
    std::string install_state;
  };
  const std::vector<Case> cases = {
      {"plain", {}, {}, {}, "/h", "/h/.claude", false, "/h/.claude.json", "/h/.claude.json"},
      {"blank home", {}, {}, {}, " ", "", false, "", ""},
      {"injected trailing slash", " /orca/cfg ", "/orca/cfg/", "/h/mine", "/h", "/h/mine", true,
       "/orca/cfg/.claude.json", "/h/mine/.claude.json"},
      {"injected, no user dir, blank home",
       "/orca/cfg",
       "/orca/cfg",
       {},
       "",
       "",
       true,
       "/orca/cfg/.claude.json",
       ""},
      {"injected only",
       {},
       "/orca/cfg",
       {},
       "/h",
       "/h/.claude",
       false,
       "/h/.claude.json",
       "/h/.claude.json"},
      {"different folder", "/a", "/b", "/u", "/h", "/a", false, "/a/.claude.json",
       "/a/.claude.json"},
      {"letter case counts", "/Orca", "/orca", "/u", "/h", "/Orca", false, "/Orca/.claude.json",
       "/Orca/.claude.json"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetEnv("CLAUDE_CONFIG_DIR", c.config);
    SetEnv("ORCA_CLAUDE_INJECTED_CONFIG_DIR", c.injected);
    SetEnv("ORCA_CLAUDE_USER_CONFIG_DIR", c.user);
    auto dir = InstallConfigDir(c.home);
    EXPECT_EQ(dir.folder, c.folder);
    EXPECT_EQ(dir.injected, c.injected_out);
    EXPECT_EQ(StateFile(c.home), c.state);
    EXPECT_EQ(InstallStateFile(c.home), c.install_state);
  }
}

}  // namespace
}  // namespace wispen::claudesession
