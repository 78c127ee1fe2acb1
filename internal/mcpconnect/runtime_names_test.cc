// The four name lookups over the runtime catalogue (the event harness, the
// --harness target, the hook target, the MCP target) answer every name of
// every runtime as the table in testdata/runtime_names.tsv says. The table was
// taken from the lookups' answers when they had three alias tables of their
// own, then joined: a name that one table knew and another did not now names
// the same runtime in all four, but for the aliases a runtime gives one
// channel only (VS Code's "vscode-copilot" names its telemetry target, not its
// hooks).
#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include "internal/endpoint/harness/targets.h"
#include "internal/mcpconnect/targets.h"
#include "lib/json/value.h"
#include "lib/sys/sys.h"
#include "pkg/morvellanobserve/event/harness.h"

namespace wispen::mcpconnect {
namespace {

TEST(RuntimeNamesTest, EveryNameOfEveryRuntimeAnswersAsTheTableSays) {
  auto text = sys::ReadFile(std::string(WISPEN_TESTDATA_DIR) + "/runtime_names.tsv");
  ASSERT_TRUE(text.has_value()) << text.error().Message();
  std::istringstream in(*text);
  std::string line;
  size_t rows = 0;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    std::vector<std::string> cols;
    std::istringstream fields(line);
    for (std::string col; std::getline(fields, col, '\t');) cols.push_back(col);
    if (line.back() == '\t') cols.emplace_back();
    ASSERT_EQ(cols.size(), 5u) << line;
    auto name = json::Parse(cols[0]);
    ASSERT_TRUE(name.has_value()) << line;
    const std::string n(name->text());
    SCOPED_TRACE(cols[0]);
    EXPECT_EQ(morvellanobserve::NormalizeHarnessName(n), cols[1]);
    auto target = endpoint::harness::normalizeEndpointTarget(n);
    EXPECT_EQ(target.found ? target.name + "/" + target.kind : "-", cols[2]);
    auto [hook, hook_found] = endpoint::harness::normalizeHookTarget(n);
    EXPECT_EQ(hook_found ? hook : "-", cols[3]);
    const Target* mcp = Lookup(n);
    EXPECT_EQ(mcp != nullptr ? mcp->Name : "-", cols[4]);
    ++rows;
  }
  EXPECT_GT(rows, 600u);
}

}  // namespace
}  // namespace wispen::mcpconnect
