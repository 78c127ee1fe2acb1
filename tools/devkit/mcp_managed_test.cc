// devkit mcp-managed into a scratch root.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <span>
#include <sstream>
#include <string>
#include <vector>

#include "lib/testutil/testutil.h"
#include "tools/devkit/devkit.h"

namespace wispen::devkit {

Status RunMCPManaged(std::span<const std::string> args, std::istream& in, std::ostream& out);

namespace {

class DevkitMcpManagedTest : public testutil::TempHomeTest {};

TEST_F(DevkitMcpManagedTest, WritesUnderTheRootOnly) {
  const std::string root = (TempDir() / "r").string();
  const std::string list = (TempDir() / "list.json").string();
  testutil::WriteFileOrDie(list, R"({"servers":{"a":{"url":"https://a.test/mcp"}}})");
  std::istringstream in;
  std::ostringstream out;
  std::vector<std::string> args{"apply", "--root", root, "--file", list, "--json"};
  ASSERT_TRUE(RunMCPManaged(args, in, out));
  EXPECT_NE(out.str().find("\"action\": \"write\""), std::string::npos) << out.str();
  const std::string codex = root + "/etc/codex/config.toml";
  EXPECT_NE(testutil::ReadFileOrDie(codex).find("[mcp_servers.org-a]"), std::string::npos);
  struct stat st {};
  ASSERT_EQ(::stat(codex.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  std::vector<std::string> bad{"apply", "--file", list};
  EXPECT_EQ(RunMCPManaged(bad, in, out).error().Message(),
            "usage: mcp-managed (apply|remove|status) --root DIR [--file PATH|-] [--harness LIST] "
            "[--dry-run] [--json]");
}

}  // namespace
}  // namespace wispen::devkit
