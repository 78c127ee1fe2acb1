#include "lib/http/server.h"

#include <gtest/gtest.h>

#include "lib/http/http.h"

namespace wispen::http {
namespace {

TEST(LoopbackServer, RoutesAnyMethodAndPassesTheRequest) {
  auto srv = LoopbackServer::Listen();
  ASSERT_TRUE(srv) << srv.error().Message();
  ServerRequest last;
  (*srv)->Handle("/cb.x", [&](const ServerRequest& req, ServerResponse& res) {
    last = req;
    res.status = 201;
    res.headers.emplace_back("Cache-Control", "no-store");
    res.content_type = "text/html; charset=utf-8";
    res.body = "<p>ok</p>";
  });
  (*srv)->Start();
  const std::string base = "http://127.0.0.1:" + std::to_string((*srv)->Port());

  struct Case {
    std::string method, path;
    int want_status;
  };
  for (const Case& c : {Case{"GET", "/cb.x?state=a%20b&state=second&code=", 201},
                        Case{"POST", "/cb.x?state=a%20b", 201},
                        Case{"PUT", "/cb.x?state=a%20b", 201},
                        Case{"GET", "/other", 404},
                        // The route is literal: "." is no wildcard.
                        Case{"GET", "/cbax", 404}}) {
    auto url = ParseUrl(base + c.path);
    ASSERT_TRUE(url);
    Request req{.url = *url, .headers = {{"X-Probe", "1"}}, .body = "payload"};
    auto r = Send(c.method, req);
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ(r->status, c.want_status) << c.method << " " << c.path;
    if (c.want_status != 201) continue;
    EXPECT_EQ(r->body, "<p>ok</p>");
    EXPECT_EQ(r->Header("Cache-Control"), "no-store");
    EXPECT_EQ(r->Header("Content-Type"), "text/html; charset=utf-8");
    EXPECT_EQ(last.method, c.method);
    EXPECT_EQ(last.path, "/cb.x");
    EXPECT_EQ(last.Query("state"), "a b");
    EXPECT_EQ(last.Header("x-probe"), "1");
    EXPECT_EQ(last.Header("Host"), "127.0.0.1:" + std::to_string((*srv)->Port()));
    if (c.method != "GET") {
      EXPECT_EQ(last.body, "payload");
    }
  }
  EXPECT_FALSE(last.HasQuery("missing"));

  (*srv)->Shutdown();
  (*srv)->Shutdown();
  auto url = ParseUrl(base + "/cb.x");
  auto r = Get(Request{.url = *url, .timeout = std::chrono::seconds(2)});
  EXPECT_FALSE(r) << "served after shutdown";
}

}  // namespace
}  // namespace wispen::http
