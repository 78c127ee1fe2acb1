#include "internal/mcpmanaged/managed.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "runtimes/codex/install/mcp/managed.h"

namespace wispen::runtimes::codex::install::mcp {
namespace {

namespace codex = runtimes::codex::install::mcp;

mcpmanaged::Servers codexManagedList(std::string_view json) {
  auto s = mcpmanaged::ParseDeclaration(json);
  EXPECT_TRUE(s);
  return s ? *s : mcpmanaged::Servers{};
}

TEST(CodexManagedServers, OwnedTableRemovalKeepsCommentsOfTheNextTable) {
  const std::string marker(codex::kManagedMarker);
  const std::string text = "[mcp_servers.org-a]\n" + marker +
                           "\nurl = \"u\"\n[mcp_servers.org-a.env]\nK = \"v\"\n\n# about mine\n\n"
                           "[mcp_servers.mine]\nurl = \"m\"\n";
  EXPECT_EQ(codex::ManagedOwned(text), (std::vector<std::string>{"org-a"}));
  auto [out, found] = codex::RemoveOwnedTable(text, "org-a");
  EXPECT_TRUE(found);
  EXPECT_EQ(out, "# about mine\n\n[mcp_servers.mine]\nurl = \"m\"\n");
  // CRLF files get CRLF blocks.
  auto plan = codex::PlanManaged("model = \"x\"\r\n",
                                 codexManagedList(R"({"servers":{"a":{"url":"https://a.test"}}})"));
  ASSERT_TRUE(plan);
  EXPECT_EQ(plan->text, "model = \"x\"\r\n\r\n[mcp_servers.org-a]\r\n" + marker +
                            "\r\nurl = \"https://a.test\"\r\n");
  auto bad = codex::PlanManaged("mcp_servers = 1\n", {});
  EXPECT_EQ(bad.error().Message(), "\"mcp_servers\" is not a table");
}

}  // namespace
}  // namespace wispen::runtimes::codex::install::mcp
