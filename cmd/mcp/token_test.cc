#include "cmd/mcp/token.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/account/cloudfake/cloudfake_test.h"
#include "internal/mcpconnect/targets.h"
#include "lib/json/value.h"
#include "lib/testutil/testutil.h"

namespace wispen::cmd {
namespace {

namespace fs = std::filesystem;

class McpTokenCommandTest : public testutil::TempHomeTest {
 protected:
  struct Ran {
    std::string out, err, error;
  };
  Ran Token(std::vector<std::string> args) {
    auto c = NewMCPTokenCommand();
    c->silence_errors = true;
    cli::StringWriter out, err;
    c->SetOut(&out);
    c->SetErr(&err);
    args.insert(args.begin(), "create");
    Status st = c->Execute(args);
    return {out.str(), err.str(), st ? "" : st.error().Message()};
  }
  void SignIn(std::string_view extra = "") {
    testutil::WriteFileOrDie(Home() / ".wispen" / "auth" / "session.json",
                             account::cloudfake::SessionJSON(
                                 cloud_.BaseURL(), {"profile:read", "mcp:token:create"}, extra));
  }
  account::cloudfake::FakeCloud cloud_;
  testutil::Override<std::function<std::optional<std::string>()>> host_{
      mcpTokenHostName, [] { return std::optional<std::string>("build-host"); }};
};

TEST_F(McpTokenCommandTest, RefusalsSendNothing) {
  struct Case {
    std::vector<std::string> args;
    std::string session;  // "", "ok", "expired"
    std::string want;
  } cases[] = {
      {{"--expires-in-days", "367"}, "ok", "expiry must be between 0 (never) and 366 days"},
      {{"--expires-in-days", "-1"}, "ok", "expiry must be between 0 (never) and 366 days"},
      {{"--name", "   "}, "ok", "an MCP token needs a name"},
      {{"--name", std::string(101, 'n')}, "ok", "an MCP token name can be at most 100 characters"},
      {{}, "", "not signed in to Wispen: run `wispen login` first"},
      {{}, "expired", "Wispen sign-in expired: run `wispen login` again"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    fs::remove_all(Home() / ".wispen");
    if (c.session == "ok") SignIn();
    if (c.session == "expired") SignIn(R"("expires_at":"2001-01-01T00:00:00Z")");
    Ran r = Token(c.args);
    EXPECT_EQ(r.error, c.want);
    EXPECT_EQ(r.out, "");
  }
  EXPECT_TRUE(cloud_.Requests().empty());
}

TEST_F(McpTokenCommandTest, TokenAloneOnStandardOutput) {
  SignIn();
  Ran r = Token({});
  ASSERT_EQ(r.error, "");
  EXPECT_EQ(r.out, cloud_.mcp_token + "\n");
  // The name printed is the one the cloud answered with.
  EXPECT_EQ(r.err, "Created MCP token \"laptop\" (" + cloud_.mcp_token.substr(0, 12) +
                       ").\n"
                       "Expires: never\n"
                       "MCP URL: https://mcp.wispen.test/mcp\n"
                       "The token is shown only once. Revoke it at " +
                       mcpconnect::AccessLocation() + ".\n");
  auto sent = cloud_.RequestsTo("/api/cli/mcp/tokens");
  ASSERT_EQ(sent.size(), 1u);
  auto body = json::Parse(sent[0].body);
  ASSERT_TRUE(body) << sent[0].body;
  EXPECT_EQ(body->Find("name")->text(), "wispen-cli on build-host");
  EXPECT_EQ(sent[0].Header("Authorization"), "Bearer tok-SECRET");

  cloud_.ScriptOnce("/api/cli/mcp/tokens",
                    {200, R"({"token":"wsp_mcp_0123456789abcdef","access_token":{"id":"t2","name":"n",)"
                          R"("prefix":"wsp_mcp_0123","scopes":["mcp"],"created_at":"2026-01-02T03:04:05Z",)"
                          R"("expires_at":"2026-03-14T10:30:00.5+01:00"}})"});
  r = Token({"--expires-in-days", "0"});
  ASSERT_EQ(r.error, "");
  EXPECT_EQ(r.out, "wsp_mcp_0123456789abcdef\n");
  EXPECT_EQ(r.err, "Created MCP token \"n\" (wsp_mcp_0123).\nExpires: 2026-03-14T09:30:00Z\n"
                   "The token is shown only once. Revoke it at " +
                       mcpconnect::AccessLocation() + ".\n");

  r = Token({"--json", "--name", "laptop"});
  ASSERT_EQ(r.error, "");
  EXPECT_EQ(r.err, "");
  ASSERT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 1);
  auto doc = json::Parse(r.out);
  ASSERT_TRUE(doc);
  EXPECT_EQ(doc->Find("token")->text(), cloud_.mcp_token);
  EXPECT_TRUE(doc->Find("access_token")->Find("expires_at")->is_null());
}

TEST_F(McpTokenCommandTest, DefaultNameFromTheHostName) {
  testutil::Override none{mcpTokenHostName, [] { return std::optional<std::string>(); }};
  EXPECT_EQ(mcpTokenName(""), "wispen-cli");
  EXPECT_EQ(mcpTokenName("mine"), "mine");
  testutil::Override long_host{mcpTokenHostName,
                               [] { return std::optional<std::string>(std::string(90, 'h')); }};
  EXPECT_EQ(mcpTokenName(""), "wispen-cli on " + std::string(86, 'h'));
}

}  // namespace
}  // namespace wispen::cmd
