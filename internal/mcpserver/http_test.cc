// The HTTP transport over a real loopback listener: the routes, the Host
// and Origin guard, the body limit and concurrent requests.
#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "internal/mcpserver/server.h"
#include "lib/testutil/testutil.h"

namespace wispen::mcpserver {
namespace {

class McpHttpTest : public testutil::TempHomeTest {
 protected:
  void SetUp() override {
    TempHomeTest::SetUp();
    server_ = New((TempDir() / "runtime.jsonl").string(), "1.2.3");
    auto listener = Listen("127.0.0.1:0");
    ASSERT_TRUE(listener) << listener.error().Message();
    listener_ = std::move(*listener);
    serving_ = std::thread([this] { served_ = ServeHTTP(server_, ctx_, *listener_, kToken); });
  }
  void TearDown() override {
    ctx_.Cancel();
    if (serving_.joinable()) serving_.join();
    EXPECT_TRUE(served_) << served_.error().Message();
    TempHomeTest::TearDown();
  }
  httplib::Client Client() {
    httplib::Client c = Bare();
    c.set_default_headers({{"Authorization", std::string("Bearer ") + kToken}});
    return c;
  }
  // A client that sends no token of its own.
  httplib::Client Bare() {
    httplib::Client c("127.0.0.1", listener_->Port());
    c.set_read_timeout(std::chrono::seconds(30));
    return c;
  }

  static constexpr const char* kToken = "launch-token-Az_9";

  Server server_;
  context::Context ctx_ = context::Context::WithCancel(context::Context::Background());
  std::unique_ptr<http::Listener> listener_;
  std::thread serving_;
  Status served_;
};

constexpr const char* kPing = R"({"jsonrpc":"2.0","id":1,"method":"ping"})";
constexpr const char* kPong = "{\"jsonrpc\":\"2.0\",\"id\":1,\"result\":{}}\n";

TEST_F(McpHttpTest, RoutesGuardsAndAnswers) {
  struct Case {
    std::string method, path, body;
    httplib::Headers headers;
    int status;
    std::string want;
  } cases[] = {
      {"POST", "/mcp", kPing, {}, 200, kPong},
      {"POST", "/mcp", kPing, {{"Host", "localhost:8766"}}, 200, kPong},
      {"POST", "/mcp", kPing, {{"Host", "[::1]:8766"}}, 200, kPong},
      {"POST",
       "/mcp",
       kPing,
       {{"Host", "evil.test"}},
       403,
       "{\"error\":\"request host must be a loopback address\"}\n"},
      {"POST",
       "/mcp",
       kPing,
       {{"Host", "evil.test"}, {"Origin", "https://evil.test"}},
       403,
       "{\"error\":\"request host must be a loopback address\"}\n"},
      {"POST",
       "/mcp",
       kPing,
       {{"Origin", "https://evil.test"}},
       403,
       "{\"error\":\"request origin must be a loopback address\"}\n"},
      {"POST",
       "/mcp",
       kPing,
       {{"Origin", "null"}},
       403,
       "{\"error\":\"request origin must be a loopback address\"}\n"},
      {"POST", "/mcp", kPing, {{"Origin", "http://127.0.0.1:8766"}}, 200, kPong},
      {"POST", "/mcp", kPing, {{"Origin", "http://localhost"}}, 200, kPong},
      {"POST", "/mcp", R"({"jsonrpc":"2.0","method":"notifications/initialized"})", {}, 202, ""},
      {"POST",
       "/mcp",
       "[]",
       {},
       200,
       "{\"jsonrpc\":\"2.0\",\"id\":null,\"error\":{\"code\":-32700,\"message\":\"parse "
       "error\"}}\n"},
      {"GET", "/mcp", "", {}, 405, "{\"error\":\"method not allowed\"}\n"},
      {"POST", "/health", "{}", {}, 405, "{\"error\":\"method not allowed\"}\n"},
      {"GET", "/health", "", {}, 200, "{\"status\":\"ok\"}\n"},
      {"GET", "/other", "", {}, 404, "404 page not found\n"},
  };
  httplib::Client c = Client();
  for (const Case& k : cases) {
    httplib::Request req;
    req.method = k.method;
    req.path = k.path;
    req.headers = k.headers;
    req.body = k.body;
    if (!k.body.empty()) req.set_header("Content-Type", "application/json");
    auto res = c.send(req);
    ASSERT_TRUE(res) << k.method << " " << k.path;
    EXPECT_EQ(res->status, k.status) << k.method << " " << k.path << " " << k.body;
    EXPECT_EQ(res->body, k.want) << k.method << " " << k.path;
    if (k.status != 202 && k.status != 404) {
      EXPECT_EQ(res->get_header_value("Content-Type"), "application/json") << k.path;
    }
  }
}

// Every request needs the launch token, in the Authorization header or the
// query; the loopback checks come first.
TEST_F(McpHttpTest, LaunchTokenIsRequired) {
  const std::string search =
      R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"search_activity"}})";
  struct Case {
    std::string path;
    httplib::Headers headers;
    int status;
  } cases[] = {
      {"/mcp", {}, 401},
      {"/health", {}, 401},
      {"/mcp", {{"Authorization", "Bearer wrong"}}, 403},
      {"/mcp", {{"Authorization", std::string("Bearer ") + kToken + "x"}}, 403},
      {"/mcp", {{"Authorization", "Basic " + std::string(kToken)}}, 401},
      {"/mcp?token=wrong", {}, 403},
      {"/mcp?token=", {}, 403},
      {"/mcp?token=" + std::string(kToken), {}, 200},
      {"/mcp", {{"Authorization", std::string("bearer ") + kToken}}, 200},
      {"/mcp", {{"Authorization", std::string("Bearer ") + kToken}, {"Host", "evil.test"}}, 403},
  };
  httplib::Client c = Bare();
  for (const Case& k : cases) {
    auto res = c.Post(k.path, k.headers, search, "application/json");
    ASSERT_TRUE(res) << k.path;
    EXPECT_EQ(res->status, k.status) << k.path;
    if (k.status == 401) {
      EXPECT_NE(res->body.find("needs its launch token"), std::string::npos) << res->body;
    }
    if (k.status != 200) {
      EXPECT_EQ(res->body.find("meta"), std::string::npos) << res->body;
    }
  }
  EXPECT_EQ(LaunchAddress("127.0.0.1:5000", "a+b"), "http://127.0.0.1:5000/mcp?token=a%2Bb");
}

TEST_F(McpHttpTest, BodyLimit) {
  httplib::Client c = Client();
  // 4 MiB of white space is read whole (and is no message); one byte more
  // is refused without being kept.
  auto at_limit = c.Post("/mcp", std::string(kMaxMessageBytes, ' '), "application/json");
  ASSERT_TRUE(at_limit);
  EXPECT_EQ(at_limit->status, 200);
  auto over = c.Post("/mcp", std::string(kMaxMessageBytes + 1, ' '), "application/json");
  ASSERT_TRUE(over);
  EXPECT_EQ(over->status, 400);
  EXPECT_EQ(over->body, "{\"error\":\"http: request body too large\"}\n");

  // A body of unknown length is cut off at the limit as well. The server
  // answers and closes while the client may still be writing: the closed
  // socket's unread bytes make the kernel reset the connection, which can
  // reach the client before the answer does. Either way nothing past the
  // limit is kept, and the server answers the next request.
  size_t sent = 0;
  auto chunked = c.Post(
      "/mcp",
      [&](size_t, httplib::DataSink& sink) {
        const std::string piece(size_t{1} << 20, ' ');
        if (sent > kMaxMessageBytes) {
          sink.done();
          return true;
        }
        sent += piece.size();
        return sink.write(piece.data(), piece.size());
      },
      "application/json");
  if (chunked) {
    EXPECT_EQ(chunked->status, 400);
  } else {
    EXPECT_TRUE(chunked.error() == httplib::Error::Write || chunked.error() == httplib::Error::Read)
        << "error " << static_cast<int>(chunked.error());
  }

  auto after = c.Post("/mcp", kPing, "application/json");
  ASSERT_TRUE(after);
  EXPECT_EQ(after->body, kPong);
}

TEST_F(McpHttpTest, ConcurrentRequests) {
  constexpr int kRequests = 32;
  std::atomic<int> good{0};
  std::vector<std::thread> clients;
  for (int i = 0; i < kRequests; ++i) {
    clients.emplace_back([&, i] {
      httplib::Client c = Client();
      const std::string body = R"({"jsonrpc":"2.0","id":)" + std::to_string(i) +
                               R"(,"method":"tools/call","params":{"name":"search_activity"}})";
      auto res = c.Post("/mcp", body, "application/json");
      if (res && res->status == 200 &&
          res->body.starts_with(R"({"jsonrpc":"2.0","id":)" + std::to_string(i) +
                                R"(,"result":{"content":[{"type":"text","text":"{\"meta\":)")) {
        ++good;
      } else {
        ADD_FAILURE() << i << ": "
                      << (res ? std::to_string(res->status) + " " + res->body
                              : httplib::to_string(res.error()));
      }
    });
  }
  for (auto& t : clients) t.join();
  EXPECT_EQ(good.load(), kRequests);
}

// A job the test lets finish when it says so.
class Gate {
 public:
  void Enter() {
    std::unique_lock lock(mu_);
    ++entered_;
    cv_.notify_all();
    cv_.wait(lock, [&] { return open_; });
  }
  void WaitEntered(int n) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return entered_ >= n; });
  }
  void Open() {
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int entered_ = 0;
  bool open_ = false;
};

TEST(McpWorkPool, QueuesWhatItCanAndRefusesTheRestAtOnce) {
  Gate gate;
  std::mutex idle_mu;
  std::condition_variable idle_cv;
  int idle_calls = 0;
  auto pool = std::make_unique<WorkPool>(PoolOptions{1, 1, [&] {
                                                       std::lock_guard lock(idle_mu);
                                                       ++idle_calls;
                                                       idle_cv.notify_all();
                                                     }});
  ASSERT_EQ(pool->Workers(), 1u);
  std::vector<int> ran;
  std::mutex ran_mu;
  auto job = [&](int k) {
    return [&, k] {
      if (k == 1) gate.Enter();
      std::lock_guard lock(ran_mu);
      ran.push_back(k);
    };
  };
  bool first = false, second = false;
  std::thread a([&] { first = pool->Run(job(1)); });
  gate.WaitEntered(1);
  std::thread b([&] { second = pool->Run(job(2)); });
  while (pool->Waiting() < 1) std::this_thread::yield();
  // The worker is busy and the one place in the queue is taken.
  EXPECT_FALSE(pool->Run(job(3)));
  gate.Open();
  a.join();
  b.join();
  EXPECT_TRUE(first);
  EXPECT_TRUE(second);
  EXPECT_EQ(ran, (std::vector<int>{1, 2}));
  {
    std::unique_lock lock(idle_mu);
    idle_cv.wait(lock, [&] { return idle_calls >= 1; });
  }
  // Idle again: the next message runs at once.
  EXPECT_TRUE(pool->Run(job(4)));
  pool.reset();
  EXPECT_EQ(ran, (std::vector<int>{1, 2, 4}));
}

TEST_F(McpHttpTest, BusyWorkersAnswerARetryableRefusal) {
  Gate gate;
  Server server = New((TempDir() / "runtime.jsonl").string(), "1.2.3");
  server.AddTool(Tool{"wait", "Waits for the test.", json::Value(), [&](const context::Context&, const Args&) -> Result<std::string> {
                        gate.Enter();
                        return std::string("{}");
                      }});
  http::AnswerHandler handler = HTTPHandler(server, ctx_, PoolOptions{1, 0, nullptr});
  auto post = [&](const std::string& body) {
    http::Incoming in;
    in.method = "POST";
    in.path = "/mcp";
    in.body = body;
    http::Answer out;
    handler(in, out);
    return out;
  };
  http::Answer held;
  std::thread waiting([&] {
    held = post(R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"wait"}})");
  });
  gate.WaitEntered(1);
  http::Answer busy = post(kPing);
  EXPECT_EQ(busy.status, 503);
  EXPECT_EQ(busy.Get("Retry-After"), "1");
  EXPECT_EQ(busy.Get("Content-Type"), "application/json");
  EXPECT_EQ(busy.body,
            "{\"error\":\"the MCP server is busy: every worker is handling a request and the "
            "queue is full; retry after the Retry-After delay\"}\n");
  // Health is answered beside the workers.
  http::Incoming health;
  health.method = "GET";
  health.path = "/health";
  http::Answer ok;
  handler(health, ok);
  EXPECT_EQ(ok.status, 200);
  gate.Open();
  waiting.join();
  EXPECT_EQ(held.status, 200);
  EXPECT_EQ(held.body,
            "{\"jsonrpc\":\"2.0\",\"id\":1,\"result\":{\"content\":[{\"type\":\"text\",\"text\":\"{}\"}]}}\n");
  // The refused message, sent again, is answered.
  http::Answer retried = post(kPing);
  EXPECT_EQ(retried.status, 200);
  EXPECT_EQ(retried.body, kPong);
}

}  // namespace
}  // namespace wispen::mcpserver
