#include "lib/http/listener.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>
#include <vector>

namespace wispen::http {
namespace {

TEST(SplitHostPort, Table) {
  struct Case {
    std::string addr, host, port, error;
  };
  for (const Case& c : {
           Case{"127.0.0.1:8765", "127.0.0.1", "8765", ""},
           Case{"[::1]:0", "::1", "0", ""},
           Case{"localhost:", "localhost", "", ""},
           Case{"localhost", "", "", "address localhost: missing port in address"},
           Case{"::1:80", "", "", "address ::1:80: too many colons in address"},
           Case{"[::1", "", "", "address [::1: missing ']' in address"},
           Case{"[::1]", "", "", "address [::1]: missing port in address"},
       }) {
    auto r = SplitHostPort(c.addr);
    if (!c.error.empty()) {
      ASSERT_FALSE(r) << c.addr;
      EXPECT_EQ(r.error().Message(), c.error);
      continue;
    }
    ASSERT_TRUE(r) << c.addr << ": " << r.error().Message();
    EXPECT_EQ(r->first, c.host);
    EXPECT_EQ(r->second, c.port);
  }
}

TEST(QueryString, ParseAndEncodeSortKeys) {
  auto q = ParseQueryString("b=2&a=1&a=%20x+y&bad=%zz&flag");
  ASSERT_EQ(q.size(), 4u);
  EXPECT_EQ(q[2].second, " x y");
  EXPECT_EQ(q[3].first, "flag");
  EXPECT_EQ(EncodeQueryString(q), "a=1&a=+x+y&b=2&flag=");
  EXPECT_EQ(QueryEscape("a/b&c=d é"), "a%2Fb%26c%3Dd+%C3%A9");
}

TEST(Listener, BoundAddressAndAddressInUse) {
  auto first = Listener::Listen("127.0.0.1", 0);
  ASSERT_TRUE(first) << first.error().Message();
  int port = (*first)->Port();
  EXPECT_GT(port, 0);
  EXPECT_EQ((*first)->Addr(), "127.0.0.1:" + std::to_string(port));
  auto second = Listener::Listen("127.0.0.1", port);
  ASSERT_FALSE(second);
  EXPECT_TRUE(errors::Is(second.error(), ErrAddressInUse));
  EXPECT_EQ(second.error().Message(),
            "listen tcp 127.0.0.1:" + std::to_string(port) + ": bind: address already in use");
}

TEST(Listener, RequestBodiesUnderTheLimit) {
  ListenerOptions options;
  options.max_body_bytes = 16;
  auto listener = Listener::Listen("127.0.0.1", 0, options);
  ASSERT_TRUE(listener) << listener.error().Message();
  std::thread serving([&] {
    (void)(*listener)->Serve([](const Incoming& r, Answer& w) {
      w.body = r.method + " " + std::to_string(r.body.size()) + " [" + r.body + "] " + r.body_error;
    });
  });
  httplib::Client c("127.0.0.1", (*listener)->Port());
  struct Case {
    std::string method, body, want;
  } cases[] = {
      {"POST", "0123456789abcdef", "POST 16 [0123456789abcdef] "},
      {"PUT", "x", "PUT 1 [x] "},
      {"POST", "0123456789abcdefg", "POST 0 [] http: request body too large"},
      {"POST", "", "POST 0 [] "},
      {"GET", "", "GET 0 [] "},
  };
  for (const Case& k : cases) {
    httplib::Request req;
    req.method = k.method;
    req.path = "/any";
    req.body = k.body;
    auto res = c.send(req);
    ASSERT_TRUE(res) << k.method << " " << k.body;
    EXPECT_EQ(res->body, k.want);
  }
  // A body of undeclared length stops at the limit as well.
  int pieces = 0;
  auto chunked = c.Post(
      "/any",
      [&](size_t, httplib::DataSink& sink) {
        if (++pieces > 3) {
          sink.done();
          return true;
        }
        return sink.write("0123456789", 10);
      },
      "text/plain");
  ASSERT_TRUE(chunked);
  EXPECT_EQ(chunked->body, "POST 0 [] http: request body too large");
  (*listener)->Close();
  serving.join();
}

// Forty clients that have sent one byte of their headers and wait within
// the header limit: a normal request is still answered while they wait,
// long before any of them times out.
TEST(Listener, SlowClientsDoNotHoldOffOtherRequests) {
  ListenerOptions options;
  options.header_timeout = std::chrono::seconds(60);
  auto listener = Listener::Listen("127.0.0.1", 0, options);
  ASSERT_TRUE(listener) << listener.error().Message();
  const int port = (*listener)->Port();
  std::thread serving([&] { (void)(*listener)->Serve([](const Incoming&, Answer& w) { w.body = "ok"; }); });
  std::vector<int> slow;
  for (int i = 0; i < 40; ++i) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(::write(fd, "G", 1), 1);
    slow.push_back(fd);
  }
  httplib::Client c("127.0.0.1", port);
  c.set_connection_timeout(std::chrono::seconds(10));
  c.set_read_timeout(std::chrono::seconds(10));
  for (int i = 0; i < 3; ++i) {
    auto res = c.Get("/normal");
    ASSERT_TRUE(res) << httplib::to_string(res.error());
    EXPECT_EQ(res->body, "ok");
  }
  for (int fd : slow) ::close(fd);
  (*listener)->Close();
  serving.join();
}

}  // namespace
}  // namespace wispen::http
