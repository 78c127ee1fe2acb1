#include <gtest/gtest.h>

#include "lib/http/http.h"

namespace wispen::http {
namespace {

TEST(ParseUrl, Parts) {
  auto u = ParseUrl("HTTPS://al%40ice:s3cret@Example.com:8443/a/b.rule.yaml?token=abc&x#frag");
  ASSERT_TRUE(u) << u.error().Message();
  EXPECT_EQ(u->scheme, "https");
  EXPECT_TRUE(u->has_user_info);
  EXPECT_EQ(u->user, "al%40ice");
  EXPECT_EQ(u->password, "s3cret");
  EXPECT_EQ(u->host, "Example.com");
  EXPECT_EQ(u->port, "8443");
  EXPECT_EQ(u->path, "/a/b.rule.yaml");
  EXPECT_EQ(u->query, "token=abc&x");
  EXPECT_EQ(u->fragment, "frag");
  EXPECT_EQ(u->HostPort(), "Example.com:8443");

  auto v6 = ParseUrl("http://[::1]:9/x");
  ASSERT_TRUE(v6);
  EXPECT_EQ(v6->host, "::1");
  EXPECT_TRUE(v6->ipv6_literal);
  EXPECT_EQ(v6->HostPort(), "[::1]:9");

  auto rel = ParseUrl("example.com/x.rule.yaml");
  ASSERT_TRUE(rel);
  EXPECT_EQ(rel->scheme, "");
  EXPECT_FALSE(rel->has_authority);

  auto enc = ParseUrl("https://h/a%2Fb%20c.rule.yaml");
  ASSERT_TRUE(enc);
  EXPECT_EQ(enc->DecodedPath(), "/a/b c.rule.yaml");
}

TEST(ParseUrl, Errors) {
  struct Case {
    const char* text;
    const char* error;
  } cases[] = {
      {"https://h/\x01", "invalid control character in URL"},
      {"https://h/a\x7f", "invalid control character in URL"},
      {"://h/x", "missing protocol scheme"},
      {"https://h:80x/", "invalid port \":80x\" after host"},
      {"https://h:99999/", "invalid port \":99999\" after host"},
      {"https://a b/", "invalid character \" \" in host name"},
      {"https://a\\b/", "invalid character \"\\\\\" in host name"},
      {"http://[::1/", "invalid IPv6 host \"[::1\""},
      {"http://[zz]/", "invalid IPv6 host \"zz\""},
      {"http://[::1]x/", "invalid port \"x\" after host"},
  };
  for (const auto& c : cases) {
    auto u = ParseUrl(c.text);
    ASSERT_FALSE(u) << c.text;
    EXPECT_EQ(u.error().Message(), c.error) << c.text;
  }
}

TEST(Url, Masked) {
  struct Case {
    const char* text;
    const char* masked;
  } cases[] = {
      {"https://h/p.rule.yaml", "https://h/p.rule.yaml"},
      {"https://bob:pw@h/p", "https://xxxxx@h/p"},
      {"https://token@h/p", "https://xxxxx@h/p"},
      {"https://h/p?sig=abc&empty=&bare&k=v", "https://h/p?sig=xxxxx&empty=&xxxxx&k=xxxxx"},
      {"https://h/p?", "https://h/p?"},
      {"https://h/p#secret", "https://h/p#xxxxx"},
  };
  for (const auto& c : cases) {
    auto u = ParseUrl(c.text);
    ASSERT_TRUE(u) << c.text;
    EXPECT_EQ(u->Masked(), c.masked) << c.text;
    EXPECT_EQ(u->String(), c.text);
  }
}

TEST(ResolveReference, Forms) {
  auto base = ParseUrl("https://u:p@h:1/a/b/c.tgz?q=1");
  ASSERT_TRUE(base);
  struct Case {
    const char* ref;
    const char* want;
  } cases[] = {
      {"d.tgz", "https://h:1/a/b/d.tgz"},
      {"../d.tgz", "https://h:1/a/d.tgz"},
      {"../../../../d.tgz", "https://h:1/d.tgz"},
      {"/x/./y.tgz", "https://h:1/x/y.tgz"},
      {"?r=2", "https://h:1/a/b/c.tgz?r=2"},
      {"//other/z", "https://other/z"},
      {"http://v:w@other:2/z?k", "http://v:w@other:2/z?k"},
  };
  for (const auto& c : cases) {
    auto r = ResolveReference(*base, c.ref);
    ASSERT_TRUE(r) << c.ref;
    EXPECT_EQ(r->String(), c.want) << c.ref;
  }
}

TEST(IsLoopbackHost, Hosts) {
  for (const char* yes : {"localhost", "LocalHost", "127.0.0.1", "127.255.1.2", "::1",
                          "0:0:0:0:0:0:0:1", "::ffff:127.0.0.1"})
    EXPECT_TRUE(IsLoopbackHost(yes)) << yes;
  for (const char* no : {"", "example.com", "localhost.example.com", "128.0.0.1", "10.0.0.1", "::2",
                         "127.0.0.01", "0x7f.1", "::ffff:10.0.0.1", "[::1]"})
    EXPECT_FALSE(IsLoopbackHost(no)) << no;
}

TEST(SameOrigin, PortsAndCase) {
  auto a = ParseUrl("https://Host/x");
  auto b = ParseUrl("https://host:443/y");
  auto c = ParseUrl("http://host:443/y");
  auto d = ParseUrl("https://host:444/y");
  ASSERT_TRUE(a && b && c && d);
  EXPECT_TRUE(SameOrigin(*a, *b));
  EXPECT_FALSE(SameOrigin(*b, *c));
  EXPECT_FALSE(SameOrigin(*a, *d));
}

}  // namespace
}  // namespace wispen::http
