// opencode's discovery over fixture files: the status its plug-in file
// gives, and what the inventory counts as Wispen's own plug-in.
#include "runtimes/opencode/discover/discover.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/endpoint/harness/detect/status_cases_test.h"

namespace wispen::runtimes::opencode::discover {
namespace {

using endpoint::harness::StatusCase;
using endpoint::harness::StatusRulesTest;

// The marker of the plug-in installs already on machines: a plug-in that
// carries it is Wispen's whatever else changes.
constexpr const char* kInstalledPlugin =
    "// wispen-managed-opencode-plugin:v1\nexport const WispenPlugin = async () => ({});\n";

TEST_F(StatusRulesTest, OpenCodePlugin) {
  const std::vector<StatusCase> cases = {
      {"opencode plug-in of Wispen",
       {{".config/opencode/plugins/wispen.ts", kInstalledPlugin}},
       {},
       Detect,
       "enabled",
       "Wispen opencode plugin is configured"},
      {"opencode plug-in file of someone else",
       {{".config/opencode/plugins/wispen.ts", "export const Other = async () => ({});\n"}},
       {},
       Detect,
       "disabled",
       "opencode plugin file exists but Wispen endpoint plugin was not found"},
      {"opencode without the plug-in",
       {{".config/opencode/opencode.json", "{}"}},
       {},
       Detect,
       "missing",
       "Wispen opencode plugin was not found"},
  };
  ExpectStatusRules(cases);
}

TEST(OpenCodeInventoryTest, ManagedIsThePluginWithTheMarker) {
  const auto managed = Inventory().managed;
  ASSERT_NE(managed, nullptr);
  EXPECT_TRUE(managed(kInstalledPlugin));
  EXPECT_FALSE(managed("export const Other = async () => ({});\n"));
  EXPECT_FALSE(managed(""));
}

}  // namespace
}  // namespace wispen::runtimes::opencode::discover
