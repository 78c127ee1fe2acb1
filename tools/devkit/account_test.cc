// devkit account mcp-token against the fake cloud.
#include <gtest/gtest.h>

#include <span>
#include <sstream>
#include <string>
#include <vector>

#include "internal/account/cloudfake/cloudfake_test.h"
#include "lib/errors/errors.h"
#include "lib/testutil/testutil.h"

namespace wispen::devkit {
Status RunAccount(std::span<const std::string> args, std::istream& in, std::ostream& out);
namespace {

class DevkitAccountTest : public testutil::TempHomeTest {
 protected:
  Result<std::string> Run(std::vector<std::string> args) {
    std::istringstream in;
    std::ostringstream out;
    Status st = RunAccount(args, in, out);
    if (!st) return st.error();
    return out.str();
  }
  void Store(const std::string& text) {
    testutil::WriteFileOrDie(Home() / ".wispen" / "auth" / "session.json", text);
  }
};

TEST_F(DevkitAccountTest, McpToken) {
  account::cloudfake::FakeCloud cloud;
  struct Refusal {
    std::vector<std::string> args;
    std::string want;
  };
  // Request rules come before the session is looked at.
  for (const Refusal& r :
       {Refusal{{"mcp-token", "--name", " "}, "an MCP token needs a name"},
        Refusal{{"mcp-token", "--name", "x", "--days", "367"},
                "expiry must be between 0 (never) and 366 days"},
        Refusal{{"mcp-token", "--name", "x", "--days", "two"}, "--days: \"two\" is not a whole number"},
        Refusal{{"mcp-token"}, "usage: account mcp-token --name NAME [--days N]"},
        Refusal{{"mcp-token", "--name", "x"}, "not signed in"}}) {
    auto got = Run(r.args);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Message(), r.want);
  }
  Store(R"({"schema_version":1,"base_url":")" + cloud.BaseURL() +
        R"(","access_token":"tok-SECRET","expires_at":"2001-01-01T00:00:00Z","user":{"id":"u1","email":"a@b.test"},"scopes":["mcp:token:create"]})");
  EXPECT_EQ(Run({"mcp-token", "--name", "x"}).error().Message(),
            "the Wispen sign-in has expired: run `wispen login` again");
  EXPECT_TRUE(cloud.Requests().empty());

  Store(account::cloudfake::SessionJSON(cloud.BaseURL(), {"mcp:token:create"}));
  auto got = Run({"mcp-token", "--name", "laptop", "--days", "7"});
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(*got, R"({
  "token": "wsp_mcp_abcdef0123456789",
  "access_token": {
    "id": "t1",
    "name": "laptop",
    "prefix": "wsp_mcp_abcd",
    "scopes": [
      "mcp"
    ],
    "created_at": "2026-01-02T03:04:05Z",
    "expires_at": null
  },
  "mcp_url": "https://mcp.wispen.test/mcp"
}
)");
  auto sent = cloud.RequestsTo("/api/cli/mcp/tokens");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].body, R"({"name":"laptop","expires_in_days":7})");
}

}  // namespace
}  // namespace wispen::devkit
