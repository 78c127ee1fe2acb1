#include "internal/account/account.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "internal/account/cloudfake/cloudfake_test.h"
#include "lib/testutil/testutil.h"

namespace wispen::account {
namespace {

namespace fs = std::filesystem;

class SessionStoreTest : public testutil::TempHomeTest {
 protected:
  fs::path SessionFile() const { return Home() / ".wispen" / "auth" / "session.json"; }
  void Store(const std::string& text) { testutil::WriteFileOrDie(SessionFile(), text); }
};

std::string SessionWith(std::string_view members) {
  return std::string(R"({"base_url":"https://auth.test","access_token":"tok-SECRET",)") +
         std::string(members) + R"(,"user":{"id":"u1","email":"a@b.test"}})";
}

TEST_F(SessionStoreTest, LoadSchemaVersionsAndTokenTypes) {
  struct Case {
    std::string members;
    std::string want_err;  // empty: loads
  };
  const std::vector<Case> cases = {
      {R"("schema_version":0,"token_type":"")", ""},
      {R"("schema_version":1,"token_type":"bearer")", ""},
      {R"("schema_version":2,"token_type":"Bearer")",
       "invalid Wispen session: unsupported schema version 2"},
      {R"("schema_version":-1)", "invalid Wispen session: unsupported schema version -1"},
      {R"("schema_version":1,"token_type":"mac")",
       "invalid Wispen session: unsupported token type \"mac\""},
      {R"("schema_version":1,"expires_at":"not a time")", "parse Wispen session: "},
  };
  for (const auto& c : cases) {
    Store(SessionWith(c.members));
    auto s = Load();
    if (c.want_err.empty()) {
      ASSERT_TRUE(s) << c.members << ": " << s.error().Message();
      EXPECT_EQ(s->TokenType, "Bearer") << c.members;
      continue;
    }
    ASSERT_FALSE(s) << c.members;
    EXPECT_TRUE(s.error().Message().starts_with(c.want_err)) << s.error().Message();
    EXPECT_EQ(s.error().Message().find("tok-SECRET"), std::string::npos);
  }
  fs::remove(SessionFile());
  auto none = Load();
  ASSERT_FALSE(none);
  EXPECT_TRUE(errors::Is(none.error(), ErrNotSignedIn));
  Store("{not json");
  EXPECT_TRUE(Load().error().Message().starts_with("parse Wispen session: "));
}

TEST_F(SessionStoreTest, SaveWritesOwnerOnlyAtomicallyAndDefaults) {
  testutil::Override clock{Now, [] {
                             return std::chrono::system_clock::time_point(
                                 std::chrono::seconds(1767323045));  // 2026-01-02T03:04:05Z
                           }};
  Session s;
  s.BaseURL = "http://127.0.0.1:9";
  s.AccessToken = "tok-SECRET";
  s.User = User{"u1", "a@b.test", ""};
  s.ExpiresAt = *ParseTime("2999-01-01T10:00:00.500+02:00");
  s.Organizations = {{"o1", "", "Org One"}};
  ASSERT_TRUE(Save(s));
  EXPECT_EQ(s.SchemaVersion, 1);
  EXPECT_EQ(s.TokenType, "Bearer");
  EXPECT_EQ(s.CreatedAt.Format(), "2026-01-02T03:04:05Z");

  struct stat st;
  ASSERT_EQ(::stat(SessionFile().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(SessionFile().parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(testutil::ReadFileOrDie(SessionFile()), R"({
  "schema_version": 1,
  "base_url": "http://127.0.0.1:9",
  "access_token": "tok-SECRET",
  "token_type": "Bearer",
  "expires_at": "2999-01-01T10:00:00.5+02:00",
  "created_at": "2026-01-02T03:04:05Z",
  "user": {
    "id": "u1",
    "email": "a@b.test"
  },
  "organizations": [
    {
      "id": "o1",
      "name": "Org One"
    }
  ]
}
)");
  auto back = Load();
  ASSERT_TRUE(back);
  EXPECT_EQ(back->ExpiresAt.Format(), "2999-01-01T10:00:00.5+02:00");
  EXPECT_FALSE(back->Expired(std::chrono::system_clock::now()));

  // Invalid sessions are refused before anything is written; a failed
  // rename leaves no temporary file.
  Session bad = s;
  bad.TokenType = "mac";
  EXPECT_EQ(Save(bad).error().Message(), "unsupported token type \"mac\"");
  fs::remove(SessionFile());
  fs::create_directories(SessionFile() / "blocker");
  EXPECT_FALSE(Save(s));
  for (const auto& e : fs::directory_iterator(SessionFile().parent_path())) {
    EXPECT_FALSE(e.path().filename().string().starts_with(".session-")) << e.path();
  }
  fs::remove_all(SessionFile());
  ASSERT_TRUE(Remove());
  ASSERT_TRUE(Remove());
}

TEST_F(SessionStoreTest, InspectAndStatusJSON) {
  auto signed_out = Inspect(std::chrono::system_clock::now());
  EXPECT_EQ(EncodeStatus(signed_out, false),
            R"({"signed_in":false,"expires_at":"0001-01-01T00:00:00Z","user":{"id":"","email":""},"session_path":")" +
                SessionFile().string() + R"("})");
  Store(SessionWith(R"("schema_version":1,"expires_at":"2026-01-01T00:00:00Z")"));
  auto at = [](const char* t) {
    return std::chrono::system_clock::time_point(
        std::chrono::seconds(ParseTime(t)->unix_seconds));
  };
  EXPECT_FALSE(Inspect(at("2025-12-31T23:59:59Z")).Expired);
  auto expired = Inspect(at("2026-01-01T00:00:00Z"));
  EXPECT_TRUE(expired.SignedIn);
  EXPECT_TRUE(expired.Expired);
  EXPECT_EQ(EncodeStatus(expired, false),
            R"({"signed_in":true,"expired":true,"base_url":"https://auth.test","expires_at":"2026-01-01T00:00:00Z","user":{"id":"u1","email":"a@b.test"},"session_path":")" +
                SessionFile().string() + R"("})");
}

TEST(SecureURL, Origins) {
  struct Case {
    std::string url;
    bool want;
  };
  for (const Case& c : {Case{"https://auth.test", true}, Case{" HTTPS://auth.test/ ", true},
                        Case{"http://localhost:8080", true}, Case{"http://LOCALHOST", true},
                        Case{"http://127.0.0.1:1", true}, Case{"http://[::1]:2", true},
                        Case{"http://127.9.9.9", true}, Case{"http://example.invalid", false},
                        Case{"http://10.0.0.1", false}, Case{"http://localhost.evil.test", false},
                        Case{"ftp://auth.test", false}, Case{"https://", false},
                        Case{"auth.test", false}, Case{"", false}}) {
    EXPECT_EQ(secureURL(c.url), c.want) << c.url;
  }
}

TEST(TimeText, ParseAndFormat) {
  struct Case {
    std::string in;
    std::string want;  // empty: refused
  };
  for (const Case& c : {Case{"2999-01-01T00:00:00Z", "2999-01-01T00:00:00Z"},
                        Case{"2026-03-04t05:06:07.120z", "2026-03-04T05:06:07.12Z"},
                        Case{"2026-03-04T05:06:07-07:30", "2026-03-04T05:06:07-07:30"},
                        Case{"0001-01-01T00:00:00Z", "0001-01-01T00:00:00Z"},
                        Case{"2026-02-30T00:00:00Z", ""}, Case{"2026-03-04 05:06:07Z", ""},
                        Case{"2026-03-04T05:06:07", ""}}) {
    auto t = ParseTime(c.in);
    if (c.want.empty()) {
      EXPECT_FALSE(t) << c.in;
      continue;
    }
    ASSERT_TRUE(t) << c.in;
    EXPECT_EQ(t->Format(), c.want);
  }
  EXPECT_FALSE(ParseTime("0001-01-01T00:00:00Z")->set);
  EXPECT_TRUE(ParseTime("2026-01-01T00:00:00+01:00")->Before(*ParseTime("2026-01-01T00:00:00Z")));
}

class MCPTokenTest : public testutil::TempHomeTest {};

TEST(MCPToken, RequestRules) {
  std::string hundred, hundred_one;
  for (int i = 0; i < 100; ++i) hundred += "\xc3\xa9";  // é
  hundred_one = hundred + "\xc3\xa9";
  struct Case {
    std::string name;
    int64_t days;
    std::string want;  // empty: valid
  };
  const std::vector<Case> cases = {
      {" \t ", 0, "an MCP token needs a name"},
      {hundred, 0, ""},
      {"  " + hundred + "  ", 366, ""},
      {hundred_one, 0, "an MCP token name can be at most 100 characters"},
      {std::string("a\0b", 3), 0, "an MCP token name cannot contain NUL"},
      {"laptop", -1, "expiry must be between 0 (never) and 366 days"},
      {"laptop", 367, "expiry must be between 0 (never) and 366 days"},
  };
  for (const auto& c : cases) {
    auto st = ValidateMCPTokenRequest(MCPTokenRequest{c.name, c.days});
    if (c.want.empty()) {
      EXPECT_TRUE(st) << c.name.size() << ": " << st.error().Message();
    } else {
      ASSERT_FALSE(st) << c.name.size();
      EXPECT_EQ(st.error().Message(), c.want);
    }
  }
}

TEST_F(MCPTokenTest, CreateAgainstTheCloud) {
  cloudfake::FakeCloud cloud;
  auto ctx = context::Context::Background();
  const std::vector<std::string> scopes = {"profile:read", "mcp:token:create"};
  auto session = DecodeSession(cloudfake::SessionJSON(cloud.BaseURL(), scopes));
  ASSERT_TRUE(session) << session.error().Message();
  session->TokenType = "Bearer";

  auto token = CreateMCPToken(ctx, *session, MCPTokenRequest{"  laptop ", 30});
  ASSERT_TRUE(token) << token.error().Message();
  EXPECT_EQ(token->token, "wsp_mcp_abcdef0123456789");
  EXPECT_EQ(token->mcp_url, "https://mcp.wispen.test/mcp");
  EXPECT_FALSE(token->access_token.expires_at.has_value());
  auto sent = cloud.RequestsTo("/api/cli/mcp/tokens");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].method, "POST");
  EXPECT_EQ(sent[0].body, R"({"name":"laptop","expires_in_days":30})");
  EXPECT_EQ(sent[0].Header("Authorization"), "Bearer tok-SECRET");
  EXPECT_EQ(sent[0].Header("User-Agent"), "wispen-cli");
  EXPECT_EQ(sent[0].Header("Accept"), "application/json");
  EXPECT_EQ(sent[0].Header("Content-Type"), "application/json");

  struct Case {
    std::string name;
    cloudfake::Answer answer;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"redirect", {302, "", {{"Location", "/elsewhere"}}}, "create MCP token: HTTP 302"},
      {"redirect with detail", {307, R"({"detail":"moved"})", {{"Location", "/x"}}},
       "create MCP token: moved"},
      {"unauthorized", {401, R"({"error":"token expired"})"},
       "Wispen rejected the sign-in (token expired): run `wispen login` again"},
      {"unauthorized bare", {401, ""}, "Wispen rejected the sign-in (HTTP 401): run `wispen login` again"},
      {"forbidden", {403, R"({"detail":"no"})"}, std::string(ErrMCPTokenScope.text)},
      {"server", {500, R"({"detail":"  ","error":"boom"})"}, "create MCP token: boom"},
      {"no prefix", {200, R"({"token":"mcp_abc","access_token":{},"mcp_url":""})"},
       "MCP token response did not include a token"},
      {"not json", {200, "<html>"}, "parse MCP token response: "},
  };
  for (const auto& c : cases) {
    cloud.ScriptOnce("/api/cli/mcp/tokens", c.answer);
    auto r = CreateMCPToken(ctx, *session, MCPTokenRequest{"laptop", 0});
    ASSERT_FALSE(r) << c.name;
    EXPECT_TRUE(r.error().Message().starts_with(c.want)) << c.name << ": " << r.error().Message();
    EXPECT_EQ(r.error().Message().find("tok-SECRET"), std::string::npos);
    if (c.name == "forbidden") {
      EXPECT_TRUE(errors::Is(r.error(), ErrMCPTokenScope));
    }
  }
  EXPECT_TRUE(cloud.RequestsTo("/elsewhere").empty()) << "a redirect was followed";
  EXPECT_TRUE(cloud.RequestsTo("/x").empty()) << "a redirect was followed";

  // Refusals that send nothing.
  const size_t before = cloud.Requests().size();
  Session no_scope = *session;
  no_scope.Scopes = {"profile:read"};
  auto r = CreateMCPToken(ctx, no_scope, MCPTokenRequest{"laptop", 0});
  ASSERT_FALSE(r);
  EXPECT_TRUE(errors::Is(r.error(), ErrMCPTokenScope));
  Session insecure = *session;
  insecure.BaseURL = "http://example.invalid";
  EXPECT_EQ(CreateMCPToken(ctx, insecure, MCPTokenRequest{"laptop", 0}).error().Message(),
            "refusing to send the Wispen credential to an insecure URL");
  Session empty = *session;
  empty.AccessToken.clear();
  EXPECT_TRUE(errors::Is(CreateMCPToken(ctx, empty, MCPTokenRequest{"laptop", 0}).error(),
                         ErrNotSignedIn));
  EXPECT_EQ(CreateMCPToken(ctx, *session, MCPTokenRequest{" ", 0}).error().Message(),
            "an MCP token needs a name");
  EXPECT_EQ(cloud.Requests().size(), before);
}

}  // namespace
}  // namespace wispen::account
