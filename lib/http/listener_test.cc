#include "lib/http/listener.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <future>
#include <thread>
#include <vector>

namespace wispen::http {
namespace {

// A TCP connection to 127.0.0.1:port; -1 when it cannot be made. Only
// system calls, so a forked child of the test may use it too.
int ConnectToLoopbackPort(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// A listener on a free loopback port that answers every request "ok",
// served on a thread of its own until the object ends.
class OkListener {
 public:
  explicit OkListener(std::chrono::milliseconds header_timeout)
      : OkListener([&] {
          ListenerOptions options;
          options.header_timeout = header_timeout;
          return options;
        }()) {}
  // With `handler` run before each answer.
  explicit OkListener(const ListenerOptions& options, std::function<void()> handler = {}) {
    auto listener = Listener::Listen("127.0.0.1", 0, options);
    if (!listener) {
      ADD_FAILURE() << listener.error().Message();
      return;
    }
    listener_ = std::move(*listener);
    serving_ = std::thread([this, handler] {
      (void)listener_->Serve([handler](const Incoming&, Answer& w) {
        if (handler) handler();
        w.body = "ok";
      });
    });
  }
  ~OkListener() {
    if (!listener_) return;
    listener_->Close();
    serving_.join();
  }
  int Port() const { return listener_ ? listener_->Port() : 0; }

 private:
  std::unique_ptr<Listener> listener_;
  std::thread serving_;
};

// Three requests of a normal client, each answered "ok" within 10 s. A
// request whose connection is dropped before any answer is sent once more,
// as a client does with a GET: on a loaded machine the listener may still
// be accepting the slow clients that came before, and a newcomer among
// them can take the place of the normal client's connection before its
// request was read. An answer with a status is never sent again.
void ExpectNormalRequestsAnswered(int port) {
  httplib::Client c("127.0.0.1", port);
  c.set_connection_timeout(std::chrono::seconds(10));
  c.set_read_timeout(std::chrono::seconds(10));
  for (int i = 0; i < 3; ++i) {
    auto res = c.Get("/normal");
    if (!res && res.error() == httplib::Error::Read) res = c.Get("/normal");
    ASSERT_TRUE(res) << httplib::to_string(res.error());
    EXPECT_EQ(res->body, "ok");
  }
}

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

// A compressed body takes its inflated size from the budget for all bodies,
// not only the length it declared: while another request holds most of the
// budget, 40 bytes of gzip that inflate to 4 KiB are refused for now rather
// than held beyond it.
TEST(Listener, AnInflatedBodyTakesItsInflatedSizeFromTheBudget) {
  ListenerOptions options;
  options.max_body_bytes = 1 << 20;
  options.max_bodies_bytes = 4100;
  auto listener = Listener::Listen("127.0.0.1", 0, options);
  ASSERT_TRUE(listener) << listener.error().Message();
  std::promise<void> holding, release;
  std::shared_future<void> released = release.get_future().share();
  std::thread serving([&] {
    (void)(*listener)->Serve([&](const Incoming& r, Answer& w) {
      if (r.path == "/hold") {
        holding.set_value();
        released.wait_for(std::chrono::seconds(20));
      }
      w.body = std::to_string(r.body.size()) + " " + r.body_error;
    });
  });
  const int port = (*listener)->Port();
  std::string held;
  std::thread holder([&] {
    httplib::Client c("127.0.0.1", port);
    auto res = c.Post("/hold", std::string(4000, 'x'), "text/plain");
    if (res) held = res->body;
  });
  ASSERT_EQ(holding.get_future().wait_for(std::chrono::seconds(20)), std::future_status::ready);
  const std::string gz(
      "\x1f\x8b\x08\x00\x00\x00\x00\x00\x02\x03\xed\xc1\x01\x0d\x00\x00\x00\xc2\xa0\xac\xef\x5f"
      "\xc2\x1e\x0e\x28\x00\x00\x00\xe0\xdd\x00\x73\xdc\x99\x9c\x00\x10\x00\x00",
      40);
  httplib::Client c("127.0.0.1", port);
  httplib::Headers headers{{"Content-Encoding", "gzip"}};
  auto res = c.Post("/gz", headers, gz, "application/json");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->body, "0 http: the request bodies being handled hold all the memory allowed for them");
  release.set_value();
  holder.join();
  EXPECT_EQ(held, "4000 ");
  // With the budget free again the same body is read whole.
  auto again = c.Post("/gz", headers, gz, "application/json");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->body, "4096 ");
  (*listener)->Close();
  serving.join();
}

// Forty clients that have sent one byte of their headers and wait within
// the header limit: a normal request is still answered while they wait,
// long before any of them times out.
TEST(Listener, SlowClientsDoNotHoldOffOtherRequests) {
  OkListener listening(std::chrono::seconds(60));
  const int port = listening.Port();
  ASSERT_NE(port, 0);
  std::vector<int> slow;
  for (int i = 0; i < 40; ++i) {
    const int fd = ConnectToLoopbackPort(port);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, "G", 1), 1);
    slow.push_back(fd);
  }
  ExpectNormalRequestsAnswered(port);
  for (int fd : slow) ::close(fd);
}

// One local account opens a hundred connections that each send one byte of
// their headers and then wait within the header limit. It holds at most 64
// of them: each one over the cap takes the place of the one that has waited
// longest, and a request of another account is answered while the slow ones
// wait.
TEST(Listener, OnePeersSlowClientsAreCappedAndOthersAnswered) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to open the slow clients as another account";
  OkListener listening(std::chrono::seconds(60));
  const int port = listening.Port();
  ASSERT_NE(port, 0);
  // The slow clients run in a child as another account (a socket belongs to
  // the account that made it); the child reports what its connections saw
  // and holds them open until told to end.
  int report[2], hold[2];
  ASSERT_EQ(::pipe(report), 0);
  ASSERT_EQ(::pipe(hold), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    constexpr int kSlow = 100;
    int fds[kSlow];
    int counts[3] = {0, 0, 0};  // answered 503, closed without an answer, still waiting
    if (::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0) ::_exit(2);
    for (int i = 0; i < kSlow; ++i) {
      fds[i] = ConnectToLoopbackPort(port);
      if (fds[i] < 0 || ::write(fds[i], "G", 1) != 1) {
        ::_exit(3);
      }
    }
    // Waits until the 36 over the cap have been closed (a loaded machine
    // may take a while to accept them all) and no more of them are answered
    // for 300 ms.
    constexpr int kOverCap = kSlow - 64;
    pollfd ps[kSlow];
    int ready = 0;
    for (int quiet = 0, round = 0; (quiet < 6 || ready < kOverCap) && round < 400; ++round) {
      for (int i = 0; i < kSlow; ++i) ps[i] = pollfd{fds[i], POLLIN, 0};
      ::poll(ps, kSlow, 50);
      int now = 0;
      for (const pollfd& p : ps) now += (p.revents & (POLLIN | POLLHUP)) != 0;
      quiet = now == ready ? quiet + 1 : 0;
      ready = now;
      ::usleep(50000);
    }
    for (int i = 0; i < kSlow; ++i) {
      if ((ps[i].revents & (POLLIN | POLLHUP)) == 0) {
        ++counts[2];
        continue;
      }
      char buf[64] = {};
      const ssize_t n = ::read(fds[i], buf, sizeof buf - 1);
      ++counts[n > 0 && std::memcmp(buf, "HTTP/1.1 503 ", 13) == 0 ? 0 : 1];
    }
    (void)!::write(report[1], counts, sizeof counts);
    char done;
    (void)!::read(hold[0], &done, 1);
    ::_exit(0);
  }
  ::close(report[1]);
  ::close(hold[0]);
  int counts[3] = {-1, -1, -1};
  ASSERT_EQ(::read(report[0], counts, sizeof counts), static_cast<ssize_t>(sizeof counts));
  // Each connection over the cap takes the place of the one that has waited
  // longest for its request, so the first 36 are closed and the last 64 wait.
  EXPECT_EQ(counts[0], 0);
  EXPECT_EQ(counts[1], 36);
  EXPECT_EQ(counts[2], 64);
  ExpectNormalRequestsAnswered(port);
  ASSERT_EQ(::write(hold[1], "x", 1), 1);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_EQ(status, 0);
  ::close(report[0]);
  ::close(hold[1]);
}

// A client that stops sending its header lines is cut off at the header
// limit, however many bytes it sent before.
TEST(Listener, HeaderLimitEndsAStalledClient) {
  OkListener listening(std::chrono::milliseconds(300));
  const int port = listening.Port();
  ASSERT_NE(port, 0);
  const int fd = ConnectToLoopbackPort(port);
  ASSERT_GE(fd, 0);
  const std::string partial = "GET / HTTP/1.1\r\nHost: x\r\n";
  ASSERT_EQ(::write(fd, partial.data(), partial.size()), static_cast<ssize_t>(partial.size()));
  pollfd p{fd, POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, 10000), 1);
  char buf[512] = {};
  const ssize_t n = ::read(fd, buf, sizeof buf - 1);
  // The engine answers a request it could not read whole with 400, or just
  // closes; either way no answer of the handler.
  EXPECT_EQ(std::string(buf).find("ok"), std::string::npos) << n;
  ::close(fd);
}

// A client that trickles its header lines, each byte well within the
// header limit, is cut off once the whole request has taken longer than it.
TEST(Listener, TricklingClientIsCutOffAtTheRequestLimit) {
  OkListener listening(std::chrono::milliseconds(300));
  const int port = listening.Port();
  ASSERT_NE(port, 0);
  const int fd = ConnectToLoopbackPort(port);
  ASSERT_GE(fd, 0);
  const std::string head = "GET / HTTP/1.1\r\nHost: x\r\nX-Slow: " + std::string(200, 'a');
  bool cut = false;
  for (size_t i = 0; i < head.size() && !cut; ++i) {
    if (::send(fd, &head[i], 1, MSG_NOSIGNAL) != 1) {
      cut = true;
      break;
    }
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 50) == 1) cut = true;
  }
  // 200 bytes at one per 50 ms take 10 s; the limit ends it long before.
  EXPECT_TRUE(cut) << "the trickling client was never cut off";
  ::close(fd);
}

// Three hundred slow clients of one account (each sends one byte of its
// headers and waits) leave that same account's complete requests answered:
// a newcomer takes the place of the slow client that waited longest.
TEST(Listener, OneAccountsSlowClientsLeaveItsCompleteRequestsServed) {
  OkListener listening(std::chrono::seconds(60));
  const int port = listening.Port();
  ASSERT_NE(port, 0);
  std::vector<int> slow;
  for (int i = 0; i < 300; ++i) {
    const int fd = ConnectToLoopbackPort(port);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, "G", 1), 1);
    slow.push_back(fd);
  }
  ExpectNormalRequestsAnswered(port);
  for (int fd : slow) ::close(fd);
}

// When every connection an account may hold is serving a request, one more
// waits for a request to finish and is served; past that wait it is
// answered 503 with the reason and Retry-After.
TEST(Listener, AnAccountWithEveryConnectionBusyIsToldWhyAndWhenToRetry) {
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  int inside = 0;
  ListenerOptions options;
  options.connections_per_peer = 2;
  OkListener listening(options, [&] {
    std::unique_lock lock(mu);
    ++inside;
    cv.notify_all();
    cv.wait_for(lock, std::chrono::seconds(10), [&] { return release; });
  });
  const int port = listening.Port();
  ASSERT_NE(port, 0);
  auto request = [port] {
    const int fd = ConnectToLoopbackPort(port);
    const std::string get = "GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
    std::string answer;
    if (fd < 0 || ::write(fd, get.data(), get.size()) != static_cast<ssize_t>(get.size())) {
      return answer;
    }
    char buf[1024];
    ssize_t n;
    while ((n = ::read(fd, buf, sizeof buf)) > 0) answer.append(buf, static_cast<size_t>(n));
    ::close(fd);
    return answer;
  };
  std::vector<std::thread> busy;
  std::vector<std::string> busy_answers(2);
  for (int i = 0; i < 2; ++i) busy.emplace_back([&, i] { busy_answers[i] = request(); });
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(10), [&] { return inside == 2; }));
  }
  EXPECT_EQ(request(),
            "HTTP/1.1 503 Service Unavailable\r\nContent-Type: text/plain; charset=utf-8\r\n"
            "Retry-After: 1\r\nContent-Length: 80\r\nConnection: close\r\n\r\n"
            "busy: every connection this account may hold is serving a request; retry in 1 s\n");
  // A request that arrives while the others finish is served.
  std::string waited;
  std::thread third([&] { waited = request(); });
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  {
    std::lock_guard lock(mu);
    release = true;
    cv.notify_all();
  }
  third.join();
  for (auto& t : busy) t.join();
  EXPECT_TRUE(waited.starts_with("HTTP/1.1 200 OK\r\n")) << waited;
  EXPECT_TRUE(waited.ends_with("\r\n\r\nok")) << waited;
  for (const auto& a : busy_answers) EXPECT_TRUE(a.ends_with("ok")) << a;
}

}  // namespace
}  // namespace wispen::http

namespace wispen::http {
namespace {

// A connection's bytes answered in memory as a socket's would be: each
// request of the connection in turn, the body limit applied, the client
// seen as 127.0.0.1, and nothing after a request that does not read.
TEST(ListenerAnswerConnection, AnswersEachRequestOfTheBytes) {
  std::vector<std::string> seen;
  AnswerHandler handler = [&](const Incoming& in, Answer& w) {
    seen.push_back(in.method + " " + in.target + " " + in.remote_addr + " " +
                   std::to_string(in.body.size()) + " " + in.body_error);
    w.Set("Content-Type", "text/plain");
    w.body = "ok";
  };
  ListenerOptions options;
  options.max_body_bytes = 4;
  const std::string out = Listener::AnswerConnection(
      "GET /a?x=1 HTTP/1.1\r\nHost: h\r\n\r\n"
      "POST /b HTTP/1.1\r\nHost: h\r\nContent-Length: 3\r\n\r\nabc"
      "POST /c HTTP/1.1\r\nHost: h\r\nContent-Length: 6\r\n\r\nabcdef"
      "NOT A REQUEST\r\n\r\n"
      "GET /never HTTP/1.1\r\n\r\n",
      handler, options, 5000);
  EXPECT_EQ(seen, (std::vector<std::string>{"GET /a?x=1 127.0.0.1 0 ",
                                            "POST /b 127.0.0.1 3 ",
                                            "POST /c 127.0.0.1 0 " + std::string(kBodyTooLarge)}));
  size_t answers = 0;
  for (size_t at = 0; (at = out.find("HTTP/1.1 200 OK\r\n", at)) != std::string::npos; ++at) {
    ++answers;
  }
  EXPECT_EQ(answers, 3u) << out;
  EXPECT_NE(out.find("HTTP/1.1 400 Bad Request\r\n"), std::string::npos) << out;
}


}  // namespace
}  // namespace wispen::http
