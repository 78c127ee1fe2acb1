// What the servers answer before (or instead of) their handlers: malformed
// or doubled Host headers, multipart forms no route takes, handlers that
// throw. Raw requests over a socket, so every header is the test's own.
#include "lib/http/engine.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>

#include "lib/http/listener.h"
#include "lib/http/server.h"

namespace wispen::http {
namespace {

TEST(WellFormedHost, Table) {
  struct Case {
    std::string host;
    bool want;
  } cases[] = {
      {"127.0.0.1:8765", true},
      {"localhost:8765", true},
      {"LOCALHOST", true},
      {"[::1]:8765", true},
      {"[::1]", true},
      {"127.9.9.9", true},
      {"example.test:80", true},
      {"my_host.local:65535", true},
      {"127.0.0.1:8765@evil.example", false},
      {"user@127.0.0.1:8765", false},
      {"127.0.0.1\t:8765", false},
      {"127.0.0.1:8765\t", false},
      {"127.0.0.1 :8765", false},
      {std::string("127.0.0.1:87\x00" "65", 15), false},
      {"127.0.0.1:87\x7f", false},
      {"127.0.0.1:8765/path", false},
      {"127.0.0.1:", false},
      {"127.0.0.1:65536", false},
      {"127.0.0.1:123456", false},
      {"127.0.0.1:80:81", false},
      {"::1", false},
      {"[::1", false},
      {"[::1]x", false},
      {"[::1]:", false},
      {"[evil]:80", false},
      {"[::1%25lo]:80", false},
      {"caf\xc3\xa9.test", false},
      {":8765", false},
  };
  for (const Case& c : cases) EXPECT_EQ(WellFormedHost(c.host), c.want) << c.host;
}

TEST(HostRefusal, OneWellFormedOrEmptyHostPasses) {
  using H = std::vector<std::pair<std::string, std::string>>;
  EXPECT_EQ(HostRefusal(H{{"Host", "127.0.0.1:1"}}), "");
  EXPECT_EQ(HostRefusal(H{}), "");
  EXPECT_EQ(HostRefusal(H{{"Host", ""}}), "");
  EXPECT_EQ(HostRefusal(H{{"host", "a:1"}, {"HOST", "a:1"}}), kTwoHostsRefusal);
  EXPECT_EQ(HostRefusal(H{{"Host", "a:1@b"}}), kMalformedHostRefusal);
}

TEST(MultipartForm, Table) {
  for (std::string yes : {"multipart/form-data", "multipart/form-data; boundary=X",
                          "Multipart/Form-Data;boundary=X", " multipart/form-dataX"}) {
    EXPECT_TRUE(engine::MultipartForm(yes)) << yes;
  }
  for (std::string no : {"", "application/json", "multipart/mixed; boundary=X", "multipart/form",
                         "text/plain; multipart/form-data"}) {
    EXPECT_FALSE(engine::MultipartForm(no)) << no;
  }
}

// Sends `request` to 127.0.0.1:port and reads until the server closes the
// connection (at most 10 s).
std::string ExchangeWithServer(int port, const std::string& request) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return "connect failed";
  }
  (void)::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  std::string answer;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < until) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    char buf[4096];
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    answer.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return answer;
}

std::string FirstLine(const std::string& answer) { return answer.substr(0, answer.find("\r\n")); }

std::string BodyOf(const std::string& answer) {
  size_t end = answer.find("\r\n\r\n");
  return end == std::string::npos ? "" : answer.substr(end + 4);
}

// The requests both servers answer alike, and whether the handler runs.
struct GuardCase {
  std::string name, request, status, body;
  bool handled;
};

std::vector<GuardCase> GuardCases(int port) {
  const std::string self = "127.0.0.1:" + std::to_string(port);
  const std::string form = "Content-Type: multipart/form-data; boundary=X\r\nContent-Length: 7\r\n";
  return {
      {"plain", "GET /r HTTP/1.1\r\nHost: " + self + "\r\nConnection: close\r\n\r\n",
       "HTTP/1.1 200 OK", "ok", true},
      {"no Host", "GET /r HTTP/1.1\r\nConnection: close\r\n\r\n", "HTTP/1.1 200 OK", "ok", true},
      {"user part", "GET /r HTTP/1.1\r\nHost: " + self + "@evil.example\r\n\r\n",
       "HTTP/1.1 400 Bad Request", std::string(kMalformedHostRefusal), false},
      {"tab", "GET /r HTTP/1.1\r\nHost: 127.0.0.1\t:" + std::to_string(port) + "\r\n\r\n",
       "HTTP/1.1 400 Bad Request", std::string(kMalformedHostRefusal), false},
      {"two Host headers", "GET /r HTTP/1.1\r\nHost: " + self + "\r\nHost: " + self + "\r\n\r\n",
       "HTTP/1.1 400 Bad Request", std::string(kTwoHostsRefusal), false},
      {"multipart form", "POST /r HTTP/1.1\r\nHost: " + self + "\r\n" + form + "\r\n--X\r\n\r\n",
       "HTTP/1.1 415 Unsupported Media Type", engine::kMultipartRefusal, false},
      {"multipart form without a token or Host",
       "POST / HTTP/1.1\r\n" + form + "\r\n--X\r\n\r\n", "HTTP/1.1 415 Unsupported Media Type",
       engine::kMultipartRefusal, false},
      {"multipart form, chunked",
       "POST /r HTTP/1.1\r\nHost: " + self +
           "\r\nContent-Type: multipart/form-data; boundary=X\r\nTransfer-Encoding: chunked\r\n\r\n"
           "7\r\n--X\r\n\r\n\r\n0\r\n\r\n",
       "HTTP/1.1 415 Unsupported Media Type", engine::kMultipartRefusal, false},
      // Without a body there is nothing to refuse.
      {"multipart type, no body",
       "GET /r HTTP/1.1\r\nHost: " + self +
           "\r\nContent-Type: multipart/form-data; boundary=X\r\nConnection: close\r\n\r\n",
       "HTTP/1.1 200 OK", "ok", true},
  };
}

TEST(ListenerGuards, HostsAndMultipartFormsAreAnsweredBeforeTheHandler) {
  auto listener = Listener::Listen("127.0.0.1", 0);
  ASSERT_TRUE(listener) << listener.error().Message();
  std::atomic<int> calls{0};
  std::thread serving([&] {
    (void)(*listener)->Serve([&](const Incoming&, Answer& w) {
      ++calls;
      w.body = "ok";
    });
  });
  for (const GuardCase& c : GuardCases((*listener)->Port())) {
    const int before = calls;
    const std::string answer = ExchangeWithServer((*listener)->Port(), c.request);
    EXPECT_EQ(FirstLine(answer), c.status) << c.name;
    EXPECT_EQ(BodyOf(answer), c.body) << c.name;
    EXPECT_EQ(calls - before, c.handled ? 1 : 0) << c.name;
  }
  (*listener)->Close();
  serving.join();
}

TEST(ListenerGuards, AHandlerThatThrowsEndsItsRequestAlone) {
  auto listener = Listener::Listen("127.0.0.1", 0);
  ASSERT_TRUE(listener) << listener.error().Message();
  std::thread serving([&] {
    (void)(*listener)->Serve([&](const Incoming& r, Answer& w) {
      if (r.path == "/throw") throw std::runtime_error("handler failed");
      w.body = "ok";
    });
  });
  const int port = (*listener)->Port();
  for (std::string method : {"GET", "POST"}) {
    const std::string body = method == "POST" ? "Content-Length: 2\r\n\r\n{}" : "\r\n";
    const std::string answer =
        ExchangeWithServer(port, method + " /throw HTTP/1.1\r\nConnection: close\r\n" + body);
    EXPECT_EQ(FirstLine(answer), "HTTP/1.1 500 Internal Server Error") << method;
    EXPECT_EQ(BodyOf(answer), "500 internal server error\n") << method;
  }
  EXPECT_EQ(BodyOf(ExchangeWithServer(port, "GET /r HTTP/1.1\r\nConnection: close\r\n\r\n")), "ok");
  (*listener)->Close();
  serving.join();
}

TEST(LoopbackServerGuards, HostsMultipartFormsAndThrowingHandlers) {
  auto srv = LoopbackServer::Listen();
  ASSERT_TRUE(srv) << srv.error().Message();
  std::atomic<int> calls{0};
  (*srv)->Handle("/r", [&](const ServerRequest&, ServerResponse& res) {
    ++calls;
    res.body = "ok";
  });
  (*srv)->Handle("/", [&](const ServerRequest&, ServerResponse& res) {
    ++calls;
    res.body = "ok";
  });
  (*srv)->Handle("/throw", [](const ServerRequest&, ServerResponse&) {
    throw std::runtime_error("handler failed");
  });
  (*srv)->Start();
  const int port = (*srv)->Port();
  for (const GuardCase& c : GuardCases(port)) {
    const int before = calls;
    const std::string answer = ExchangeWithServer(port, c.request);
    EXPECT_EQ(FirstLine(answer), c.status) << c.name;
    EXPECT_EQ(BodyOf(answer), c.body) << c.name;
    EXPECT_EQ(calls - before, c.handled ? 1 : 0) << c.name;
  }
  const std::string thrown = ExchangeWithServer(port, "GET /throw HTTP/1.1\r\n\r\n");
  EXPECT_EQ(FirstLine(thrown), "HTTP/1.1 500 Internal Server Error");
  EXPECT_EQ(BodyOf(thrown), "500 internal server error\n");
  EXPECT_EQ(BodyOf(ExchangeWithServer(port, "GET /r HTTP/1.1\r\n\r\n")), "ok");
  (*srv)->Shutdown();
}

}  // namespace
}  // namespace wispen::http
