#include <gtest/gtest.h>

#include <string>

#include "internal/mcpconnect/fake_metadata.h"
#include "internal/mcpconnect/mcpconnect.h"

namespace wispen::mcpconnect {
namespace {

std::string checkError(const Result<std::string>& r) {
  return r ? "ok: " + *r : r.error().Message();
}

TEST(McpResolveURL, ExplicitDerivedAndMissing) {
  struct Case {
    std::string explicit_url, base, want;
    bool derived;
  } cases[] = {
      {"  https://a.test/mcp// ", "https://b.test", "https://a.test/mcp", false},
      {"", "https://b.test/", "https://b.test/mcp", true},
      {" ", " https://b.test ", "https://b.test/mcp", true},
  };
  for (const auto& c : cases) {
    auto r = ResolveURL(c.explicit_url, c.base);
    ASSERT_TRUE(r) << c.explicit_url;
    EXPECT_EQ(r->first, c.want);
    EXPECT_EQ(r->second, c.derived);
  }
  auto none = ResolveURL(" ", "");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Message(),
            "no Wispen Cloud MCP URL: run `wispen endpoint connect` to connect this endpoint to "
            "Wispen Cloud, or pass --url");
}

TEST(McpCheckURL, AdvertisedResourceFromTheOrigin) {
  FakeMetadata fake;
  fake.Advertise(fake.Base() + "/mcp/");
  // The metadata is read from the origin whatever the path, and a trailing
  // slash on the resource does not matter.
  auto r = CheckURL(context::Context::Background(), fake.Base() + "/mcp", false);
  EXPECT_EQ(checkError(r), "ok: " + fake.Base() + "/mcp");
  ASSERT_EQ(fake.Paths().size(), 1u);
  EXPECT_EQ(fake.Paths()[0], "/.well-known/oauth-protected-resource");
  EXPECT_EQ(fake.Accepts()[0], "application/json");
}

TEST(McpCheckURL, Failures) {
  FakeMetadata fake;
  const std::string base = fake.Base();
  const std::string meta = base + "/.well-known/oauth-protected-resource";
  struct Case {
    std::string name;
    std::function<void(const http::Incoming&, http::Answer&)> handler;
    std::string url;
    bool derived;
    std::string want;
  } cases[] = {
      {"explicit URL not advertised", nullptr, base + "/other", false,
       base + "/other is not the MCP URL this server advertises; it names " + base +
           "/mcp. Pass --url " + base + "/mcp"},
      {"redirect is the answer",
       [&](const http::Incoming&, http::Answer& a) {
         a.status = 302;
         a.Set("Location", base + "/elsewhere");
       },
       base + "/mcp", false,
       meta + " answered HTTP 302; it does not look like a Wispen Cloud MCP server"},
      {"metadata over 64 KiB",
       [&](const http::Incoming&, http::Answer& a) {
         std::string body = R"({"resource":")" + base + R"(/mcp","pad":")";
         body += std::string(65537 - body.size() - 2, 'x');
         body += "\"}";
         EXPECT_EQ(body.size(), 65537u);
         a.body = body;
       },
       base + "/mcp", false, meta + " did not return resource metadata JSON: "},
      {"no resource",
       [&](const http::Incoming&, http::Answer& a) { a.body = R"({"resource":"  "})"; },
       base + "/mcp", false, meta + " has no \"resource\""},
      {"insecure resource",
       [&](const http::Incoming&, http::Answer& a) {
         a.body = R"({"resource":"http://mcp.example.invalid/mcp"})";
       },
       base + "/mcp", false,
       meta + " names an insecure resource \"http://mcp.example.invalid/mcp\""},
      {"derived URL moved to another origin",
       [&](const http::Incoming&, http::Answer& a) {
         a.body = R"({"resource":"https://mcp.example.invalid/mcp/"})";
       },
       base + "/mcp", true,
       "the server at " + base +
           "/mcp names https://mcp.example.invalid/mcp as its MCP URL on another origin; pass "
           "--url explicitly"},
  };
  for (const auto& c : cases) {
    fake.SetHandler(c.handler);
    auto r = CheckURL(context::Context::Background(), c.url, c.derived);
    EXPECT_TRUE(checkError(r).starts_with(c.want)) << c.name << ": " << checkError(r);
  }
  // Plain http to a host off the loopback fails before any request.
  const size_t before = fake.Paths().size();
  auto r = CheckURL(context::Context::Background(), "http://mcp.example.invalid/mcp", false);
  EXPECT_EQ(checkError(r),
            "http://mcp.example.invalid/mcp must use https:// (plain http is allowed only for a "
            "loopback development server)");
  EXPECT_EQ(fake.Paths().size(), before);
}

TEST(McpCheckURL, DerivedURLFollowedOnceOnTheSameOrigin) {
  FakeMetadata fake;
  const std::string base = fake.Base();
  fake.Advertise(base + "/v1/mcp/");
  auto r = CheckURL(context::Context::Background(), base + "/mcp", true);
  EXPECT_EQ(checkError(r), "ok: " + base + "/v1/mcp");
  EXPECT_EQ(fake.Paths().size(), 2u);
  // An explicit URL is never followed.
  auto explicit_url = CheckURL(context::Context::Background(), base + "/mcp", false);
  EXPECT_EQ(checkError(explicit_url), base + "/mcp is not the MCP URL this server advertises; it "
                                             "names " + base + "/v1/mcp/. Pass --url " + base +
                                             "/v1/mcp/");
  // A second answer naming yet another URL ends the search.
  int n = 0;
  fake.SetHandler([&](const http::Incoming&, http::Answer& a) {
    a.body = R"({"resource":")" + base + (n++ == 0 ? "/v1/mcp" : "/v2/mcp") + R"("})";
  });
  auto twice = CheckURL(context::Context::Background(), base + "/mcp", true);
  EXPECT_EQ(checkError(twice), "the server at " + base + "/mcp names " + base +
                                   "/v1/mcp as its MCP URL, and that names " + base +
                                   "/v2/mcp; pass --url explicitly");
}

}  // namespace
}  // namespace wispen::mcpconnect
