#include "lib/http/http.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <cstdio>
#include <mutex>
#include <thread>

#include "lib/testutil/testutil.h"
#include "lib/testutil/tls/tls.h"

namespace wispen::http {
namespace {

// A plain-http server on 127.0.0.1 with an ephemeral port, run on its own
// thread for the test's lifetime.
class LoopbackServer {
 public:
  LoopbackServer() = default;
  ~LoopbackServer() {
    server.stop();
    if (thread_.joinable()) thread_.join();
  }
  void Start() {
    port = server.bind_to_any_port("127.0.0.1");
    ASSERT_GT(port, 0);
    thread_ = std::thread([this] { server.listen_after_bind(); });
    while (!server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  std::string Base(std::string_view host = "127.0.0.1") const {
    return fmt::format("http://{}:{}", host, port);
  }

  httplib::Server server;
  int port = 0;

 private:
  std::thread thread_;
};

Url MustParse(const std::string& text) {
  auto u = ParseUrl(text);
  EXPECT_TRUE(u) << text;
  return u ? *u : Url{};
}

// What the server saw of each request.
struct Seen {
  std::mutex mu;
  std::vector<std::string> lines;
  void Add(const httplib::Request& req) {
    std::lock_guard lock(mu);
    lines.push_back(fmt::format("{} {} auth={} cookie={} ua={}", req.get_header_value("Host"),
                                req.path, req.get_header_value("Authorization"),
                                req.get_header_value("Cookie"),
                                req.get_header_value("User-Agent")));
  }
};

TEST(Get, BodyStatusAndUserAgent) {
  LoopbackServer srv;
  Seen seen;
  srv.server.Get("/ok", [&](const httplib::Request& req, httplib::Response& res) {
    seen.Add(req);
    res.set_content("hello", "text/plain");
  });
  srv.server.Get("/missing",
                 [&](const httplib::Request&, httplib::Response& res) { res.status = 404; });
  srv.Start();

  Request req{.url = MustParse(srv.Base() + "/ok"), .user_agent = "probe/1.0"};
  auto r = Get(req);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "hello");
  EXPECT_EQ(r->declared_length, 5u);
  EXPECT_FALSE(r->body_over_limit);
  ASSERT_EQ(seen.lines.size(), 1u);
  EXPECT_NE(seen.lines[0].find("ua=probe/1.0"), std::string::npos) << seen.lines[0];

  req.url = MustParse(srv.Base() + "/missing");
  r = Get(req);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 404);
}

TEST(Get, BodyLimit) {
  LoopbackServer srv;
  const size_t limit = 1000;
  // No declared length: the body streams in chunks past the limit.
  srv.server.Get("/chunked", [&](const httplib::Request&, httplib::Response& res) {
    res.set_chunked_content_provider("application/octet-stream",
                                     [](size_t offset, httplib::DataSink& sink) {
                                       if (offset >= 100000) {
                                         sink.done();
                                         return true;
                                       }
                                       std::string chunk(300, 'a');
                                       return sink.write(chunk.data(), chunk.size());
                                     });
  });
  srv.server.Get("/declared", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content(std::string(limit + 1, 'b'), "application/octet-stream");
  });
  srv.server.Get("/exact", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content(std::string(limit, 'c'), "application/octet-stream");
  });
  srv.Start();

  auto r = Get(Request{.url = MustParse(srv.Base() + "/chunked"), .body_limit = limit});
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_TRUE(r->body_over_limit);
  EXPECT_FALSE(r->declared_length);
  EXPECT_EQ(r->body.size(), limit);

  r = Get(Request{.url = MustParse(srv.Base() + "/declared"), .body_limit = limit});
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_TRUE(r->body_over_limit);
  EXPECT_EQ(r->declared_length, limit + 1);
  EXPECT_TRUE(r->body.empty());

  r = Get(Request{.url = MustParse(srv.Base() + "/exact"), .body_limit = limit});
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_FALSE(r->body_over_limit);
  EXPECT_EQ(r->body.size(), limit);
}

// An error answer is kept only up to the error limit; a success keeps the
// ordinary one.
TEST(Get, ErrorBodyLimit) {
  LoopbackServer srv;
  srv.server.Get("/fail", [&](const httplib::Request&, httplib::Response& res) {
    res.status = 503;
    res.set_content(std::string(5000, 'e'), "text/plain");
  });
  srv.server.Get("/ok", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content(std::string(5000, 'o'), "text/plain");
  });
  srv.Start();
  Request req{.url = MustParse(srv.Base() + "/fail"), .body_limit = 10000,
              .error_body_limit = 100};
  auto r = Get(req);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->status, 503);
  EXPECT_TRUE(r->body_over_limit);
  EXPECT_TRUE(r->body.empty());
  req.url = MustParse(srv.Base() + "/ok");
  r = Get(req);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_FALSE(r->body_over_limit);
  EXPECT_EQ(r->body.size(), 5000u);
}

// The body sink takes the final response's body in pieces, under the same
// limit, and a redirect's body never reaches it; its error ends the call.
TEST(Get, BodySink) {
  LoopbackServer srv;
  const size_t limit = 100000;
  srv.server.Get("/stream", [&](const httplib::Request& req, httplib::Response& res) {
    const size_t total = std::stoul(req.get_param_value("n"));
    res.set_chunked_content_provider("application/octet-stream",
                                     [total](size_t offset, httplib::DataSink& sink) {
                                       if (offset >= total) {
                                         sink.done();
                                         return true;
                                       }
                                       std::string chunk(std::min<size_t>(7001, total - offset),
                                                         static_cast<char>('a' + offset % 26));
                                       return sink.write(chunk.data(), chunk.size());
                                     });
  });
  srv.server.Get("/moved", [&](const httplib::Request&, httplib::Response& res) {
    res.set_redirect("/stream?n=10");
    res.set_content("redirect body", "text/plain");
  });
  srv.Start();

  struct Case {
    std::string path;
    size_t want_bytes;
    bool over;
  };
  for (const Case& c : {Case{"/stream?n=100000", limit, false},
                        Case{"/stream?n=100001", limit, true}, Case{"/moved", 10, false}}) {
    std::string got;
    int calls = 0;
    Request req{.url = MustParse(srv.Base() + c.path), .body_limit = limit};
    req.body_sink = [&](std::string_view piece) -> Status {
      ++calls;
      got.append(piece);
      return {};
    };
    auto r = Get(req);
    ASSERT_TRUE(r) << c.path << ": " << r.error().Message();
    EXPECT_EQ(r->body_over_limit, c.over) << c.path;
    EXPECT_TRUE(r->body.empty()) << c.path;
    EXPECT_EQ(got.size(), c.want_bytes) << c.path;
    EXPECT_EQ(r->body_bytes, c.want_bytes) << c.path;
    EXPECT_EQ(got.find("redirect body"), std::string::npos);
    if (c.path != "/moved") {
      EXPECT_GT(calls, 1) << c.path;
    }
  }

  Request req{.url = MustParse(srv.Base() + "/stream?n=50000"), .body_limit = limit};
  req.body_sink = [](std::string_view) -> Status { return errors::New("disk full"); };
  auto r = Get(req);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "disk full");
}

TEST(Get, RedirectsCountedAndChecked) {
  LoopbackServer srv;
  srv.server.Get(R"(/hop/(\d+))", [&](const httplib::Request& req, httplib::Response& res) {
    int n = std::stoi(req.matches[1]);
    if (n == 0) {
      res.set_content("end", "text/plain");
      return;
    }
    res.set_redirect(fmt::format("/hop/{}", n - 1), 302);
  });
  srv.Start();

  // 9 redirects make 10 requests: allowed.
  auto r = Get(Request{.url = MustParse(srv.Base() + "/hop/9")});
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->body, "end");
  EXPECT_EQ(r->url.path, "/hop/0");

  r = Get(Request{.url = MustParse(srv.Base() + "/hop/10")});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "stopped after 10 redirects");

  std::vector<std::string> targets;
  Request req{.url = MustParse(srv.Base() + "/hop/3")};
  req.check_redirect = [&](const Url& next, const std::vector<Url>& via) -> Status {
    targets.push_back(fmt::format("{} after {}", next.path, via.size()));
    if (next.path == "/hop/1") return errors::New("no thanks");
    return {};
  };
  r = Get(req);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "no thanks");
  EXPECT_EQ(targets, (std::vector<std::string>{"/hop/2 after 1", "/hop/1 after 2"}));
}

TEST(Get, CredentialsStayWithTheFirstOrigin) {
  LoopbackServer srv;
  Seen seen;
  srv.server.Get("/start", [&](const httplib::Request& req, httplib::Response& res) {
    seen.Add(req);
    res.set_redirect(req.get_param_value("to"), 302);
  });
  srv.server.Get("/end", [&](const httplib::Request& req, httplib::Response& res) {
    seen.Add(req);
    res.set_content("x", "text/plain");
  });
  srv.Start();

  // "localhost" names the same server under another host name.
  struct Case {
    std::string to;
    bool credentials_follow;
  } cases[] = {
      {"/end", true},
      {srv.Base() + "/end", true},
      {srv.Base("localhost") + "/end", false},
      {"http://u2:p2@localhost:" + std::to_string(srv.port) + "/end", false},
  };
  for (const auto& c : cases) {
    seen.lines.clear();
    Request req{
        .url = MustParse(srv.Base().replace(0, 7, "http://user:pa%3Ass@") +
                         "/start?to=" + httplib::detail::encode_query_param(c.to)),
        .headers = {{"Authorization", "Bearer tok"}, {"Cookie", "c=1"}, {"X-Other", "kept"}}};
    // The header wins over the address's user information on the first hop;
    // either way nothing of it may reach another host.
    auto r = Get(req);
    ASSERT_TRUE(r) << r.error().Message();
    ASSERT_EQ(seen.lines.size(), 2u);
    EXPECT_NE(seen.lines[0].find("auth=Bearer tok cookie=c=1"), std::string::npos) << seen.lines[0];
    if (c.credentials_follow) {
      EXPECT_NE(seen.lines[1].find("auth=Bearer tok cookie=c=1"), std::string::npos)
          << c.to << seen.lines[1];
    } else {
      EXPECT_NE(seen.lines[1].find("auth= cookie= "), std::string::npos) << c.to << seen.lines[1];
    }
  }

  // Without an Authorization header the user information is sent as Basic
  // credentials, to the first origin only.
  for (const auto& c : cases) {
    seen.lines.clear();
    Request req{.url = MustParse(srv.Base().replace(0, 7, "http://user:pa%3Ass@") +
                                 "/start?to=" + httplib::detail::encode_query_param(c.to))};
    auto r = Get(req);
    ASSERT_TRUE(r) << r.error().Message();
    ASSERT_EQ(seen.lines.size(), 2u);
    // "user:pa:ss" in base64.
    EXPECT_NE(seen.lines[0].find("auth=Basic dXNlcjpwYTpzcw=="), std::string::npos)
        << seen.lines[0];
    bool sent = seen.lines[1].find("auth=Basic") != std::string::npos;
    EXPECT_EQ(sent, c.credentials_follow) << c.to << " " << seen.lines[1];
  }
}

TEST(Get, WholeRequestTimeLimit) {
  LoopbackServer srv;
  srv.server.Get("/slow", [&](const httplib::Request&, httplib::Response& res) {
    res.set_chunked_content_provider("text/plain", [](size_t offset, httplib::DataSink& sink) {
      if (offset > 0) std::this_thread::sleep_for(std::chrono::milliseconds(50));
      if (offset >= 200) {
        sink.done();
        return true;
      }
      return sink.write("abcdefghij", 10);
    });
  });
  srv.Start();
  // Each chunk comes quickly enough on its own, but the whole body takes
  // about a second: the limit covers the whole exchange.
  auto r = Get(
      Request{.url = MustParse(srv.Base() + "/slow"), .timeout = std::chrono::milliseconds(300)});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "request exceeded the time limit of 300ms");
}

TEST(Get, VerifiesTlsPeers) {
  testutil::TempDirectory dir;
  std::string cert = (dir.path() / "cert.pem").string(), key = (dir.path() / "key.pem").string();
  testutil::WriteSelfSignedCert(cert, key);
  httplib::SSLServer server(cert.c_str(), key.c_str());
  ASSERT_TRUE(server.is_valid());
  bool reached = false;
  server.Get("/x", [&](const httplib::Request&, httplib::Response& res) {
    reached = true;
    res.set_content("x", "text/plain");
  });
  int port = server.bind_to_any_port("127.0.0.1");
  std::thread t([&] { server.listen_after_bind(); });
  while (!server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));

  auto r = Get(Request{.url = MustParse(fmt::format("https://127.0.0.1:{}/x", port))});
  server.stop();
  t.join();
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().Message().find("certificate"), std::string::npos) << r.error().Message();
  EXPECT_FALSE(reached);
}

// A CA file that holds the peer's certificate makes it trusted; skipping
// verification reaches any peer; another CA file still refuses it.
TEST(Get, TlsCaFileAndSkipVerify) {
  testutil::TempDirectory dir;
  std::string cert = (dir.path() / "cert.pem").string(), key = (dir.path() / "key.pem").string();
  std::string other = (dir.path() / "other.pem").string();
  testutil::WriteSelfSignedCert(cert, key);
  testutil::WriteSelfSignedCert(other, (dir.path() / "other-key.pem").string());
  httplib::SSLServer server(cert.c_str(), key.c_str());
  ASSERT_TRUE(server.is_valid());
  server.Get("/x", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content("x", "text/plain");
  });
  int port = server.bind_to_any_port("127.0.0.1");
  std::thread t([&] { server.listen_after_bind(); });
  while (!server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  struct Case {
    std::string ca_file;
    bool skip;
    bool reached;
  } cases[] = {{cert, false, true}, {"", true, true}, {other, false, false}};
  for (const auto& c : cases) {
    Request req{.url = MustParse(fmt::format("https://127.0.0.1:{}/x", port))};
    req.ca_file = c.ca_file;
    req.insecure_skip_verify = c.skip;
    auto r = Get(req);
    EXPECT_EQ(r.has_value(), c.reached) << c.ca_file << " " << c.skip;
    if (r) {
      EXPECT_EQ(r->body, "x");
    }
  }
  server.stop();
  t.join();
}

TEST(Get, OnlyHttpAndHttps) {
  auto r = Get(Request{.url = MustParse("file:///etc/passwd")});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "unsupported protocol scheme \"file\"");
}

}  // namespace
}  // namespace wispen::http

namespace wispen::http {
namespace {

// The body, its type and the method reach the server; a 307 repeats the POST
// with its body, a 303 continues with a GET; credentials stay with the first
// origin; the status text carries the reason phrase.
TEST(Post, BodyRedirectsAndCredentials) {
  LoopbackServer srv;
  std::mutex mu;
  std::vector<std::string> seen;
  auto record = [&](const httplib::Request& req) {
    std::lock_guard lock(mu);
    seen.push_back(fmt::format("{} {} {} type={} body={} auth={}", req.method,
                               req.get_header_value("Host"), req.path,
                               req.get_header_value("Content-Type"), req.body,
                               req.get_header_value("Authorization")));
  };
  srv.server.Post("/in", [&](const httplib::Request& req, httplib::Response& res) {
    record(req);
    res.status = 400;
  });
  srv.server.Post("/keep", [&](const httplib::Request& req, httplib::Response& res) {
    record(req);
    res.status = 307;
    res.set_header("Location", "/in");
  });
  srv.server.Post("/other", [&](const httplib::Request& req, httplib::Response& res) {
    record(req);
    res.status = 307;
    res.set_header("Location", fmt::format("http://localhost:{}/in", srv.port));
  });
  srv.server.Post("/see", [&](const httplib::Request& req, httplib::Response& res) {
    record(req);
    res.status = 303;
    res.set_header("Location", "/done");
  });
  srv.server.Get("/done", [&](const httplib::Request& req, httplib::Response& res) {
    record(req);
    res.status = 204;
  });
  srv.Start();

  Request req{.url = MustParse(srv.Base() + "/keep"),
              .headers = {{"Authorization", "Bearer t"}},
              .body = R"({"a":1})",
              .content_type = "application/json"};
  auto r = Post(req);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->status, 400);
  EXPECT_EQ(StatusText(*r), "400 Bad Request");
  std::string host = fmt::format("127.0.0.1:{}", srv.port);
  auto post_line = [&](std::string_view path) {
    return "POST " + host + " " + std::string(path) +
           " type=application/json body={\"a\":1} auth=Bearer t";
  };
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0], post_line("/keep"));
  EXPECT_EQ(seen[1], post_line("/in"));

  seen.clear();
  req.url = MustParse(srv.Base() + "/other");
  r = Post(req);
  ASSERT_TRUE(r) << r.error().Message();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[1], fmt::format("POST localhost:{} /in type=application/json body={{\"a\":1}} auth=",
                                 srv.port));

  seen.clear();
  req.url = MustParse(srv.Base() + "/see");
  r = Post(req);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->status, 204);
  EXPECT_EQ(StatusText(*r), "204 No Content");
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[1], "GET " + host + " /done type= body= auth=Bearer t");

  // The redirect hook is consulted for a POST too.
  req.url = MustParse(srv.Base() + "/keep");
  req.check_redirect = [](const Url&, const std::vector<Url>&) -> Status {
    return errors::New("no redirects");
  };
  r = Post(req);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "no redirects");
}

// PUT with a body, an unfollowed redirect handed back whole, response
// headers, and cancellation.
TEST(Send, MethodsRedirectPolicyHeadersAndCancel) {
  LoopbackServer srv;
  std::mutex mu;
  std::vector<std::string> seen;
  auto record = [&](const httplib::Request& req) {
    std::lock_guard lock(mu);
    seen.push_back(fmt::format("{} {} body={} auth={}", req.method, req.path, req.body,
                               req.get_header_value("Authorization")));
  };
  srv.server.Put("/trace", [&](const httplib::Request& req, httplib::Response& res) {
    record(req);
    res.set_header("Retry-After", "17");
    res.set_content(R"({"ok":true})", "application/json");
  });
  srv.server.Post("/moved", [&](const httplib::Request& req, httplib::Response& res) {
    record(req);
    res.status = 302;
    res.set_header("Location", "/elsewhere");
    res.set_content(R"({"detail":"go away"})", "application/json");
  });
  srv.server.Get("/elsewhere", [&](const httplib::Request& req, httplib::Response& res) {
    record(req);
    res.set_content("landed", "text/plain");
  });
  srv.server.Post("/slow", [&](const httplib::Request&, httplib::Response& res) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    res.set_content("late", "text/plain");
  });
  srv.Start();

  Request req{.url = MustParse(srv.Base() + "/trace"),
              .headers = {{"Authorization", "Bearer t"}},
              .body = R"({"a":1})",
              .content_type = "application/json"};
  auto r = Send("put", req);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->Header("retry-after"), "17");
  EXPECT_EQ(r->Header("Content-Type"), "application/json");
  EXPECT_EQ(r->Header("X-Missing"), "");

  struct Case {
    bool follow;
    int want_status;
    std::string want_body;
    size_t want_requests;
  };
  for (const Case& c : {Case{false, 302, R"({"detail":"go away"})", 1},
                        Case{true, 200, "landed", 2}}) {
    {
      std::lock_guard lock(mu);
      seen.clear();
    }
    req.url = MustParse(srv.Base() + "/moved");
    req.follow_redirects = c.follow;
    r = Send("POST", req);
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ(r->status, c.want_status) << c.follow;
    EXPECT_EQ(r->body, c.want_body) << c.follow;
    if (!c.follow) {
      EXPECT_EQ(r->Header("Location"), "/elsewhere");
    }
    std::lock_guard lock(mu);
    EXPECT_EQ(seen.size(), c.want_requests) << c.follow;
  }
  EXPECT_EQ(seen.back(), "GET /elsewhere body= auth=Bearer t");

  // A poll that turns true ends the exchange well before the answer.
  req.url = MustParse(srv.Base() + "/slow");
  auto start = std::chrono::steady_clock::now();
  req.canceled = [start] {
    return std::chrono::steady_clock::now() - start > std::chrono::milliseconds(100);
  };
  r = Send("POST", req);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "request canceled");
}

}  // namespace
}  // namespace wispen::http
