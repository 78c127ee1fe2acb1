// `wispen mcp serve --transport http` under many clients at once, run as a
// real process over a generated runtime log: every request is answered
// with its result or, at once, with the busy refusal a client retries; the
// process holds a bounded number of threads; and once the clients are done
// the memory the searches used is given back.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <latch>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "lib/testutil/testutil.h"

namespace wispen::cmd {
namespace {

namespace fs = std::filesystem;

const std::string kLoadWispen = std::string(WISPEN_BINARY_DIR) + "/cmd/wispen";

struct HttpAnswer {
  int status = 0;
  std::string head, body;
};

HttpAnswer PostTo(int port, const std::string& target, const std::string& body) {
  HttpAnswer a;
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return a;
  }
  const std::string req = "POST " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" +
                          "Content-Type: application/json\r\nConnection: close\r\n" +
                          "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  (void)::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
  std::string all;
  char buf[65536];
  for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) all.append(buf, static_cast<size_t>(n));
  ::close(fd);
  const size_t split = all.find("\r\n\r\n");
  if (split == std::string::npos || all.size() < 12) return a;
  a.head = all.substr(0, split + 2);  // each header line ends in CRLF
  a.body = all.substr(split + 4);
  a.status = std::atoi(all.c_str() + 9);
  return a;
}

// A figure of /proc/PID/status ("VmRSS" in KiB, "Threads"); -1 when unread.
long ProcStatus(pid_t pid, const std::string& key) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(key + ":", 0) == 0) return std::atol(line.c_str() + key.size() + 1);
  }
  return -1;
}

// About 60,000 events of a few sessions, 1 KiB each.
void WriteLog(const fs::path& path, int events) {
  std::ofstream out(path, std::ios::binary);
  const std::string pad(600, 'o');
  for (int i = 0; i < events; ++i) {
    char ts[64];
    std::snprintf(ts, sizeof ts, "2026-03-%02dT%02d:%02d:%02d.%06dZ", 1 + (i / 86400) % 28,
                  (i / 3600) % 24, (i / 60) % 60, i % 60, i % 1000000);
    out << R"({"timestamp":")" << ts << R"(","sequence":)" << i + 1
        << R"(,"vendor":"wispen","product":"endpoint-agent","schema_version":"1.0","event":{"id":"ev-)"
        << i
        << R"(","kind":"agent_runtime","action":"command.executed","category":"command","fidelity":"observed"},"severity":"info","harness":{"name":"claude_code","collection_method":"hook"},"session":{"id":"s)"
        << i % 40 << R"(","working_directory":"/w/p"},"command":{"command":"make test TARGET=)" << i
        << R"("},"repository":"/w/p","message":"build and fix )" << pad << R"("})"
        << "\n";
  }
}

class McpServeLoadTest : public testutil::TempHomeTest {
 protected:
  void TearDown() override {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      int status = 0;
      ::waitpid(pid_, &status, 0);
    }
    TempHomeTest::TearDown();
  }
  // Starts the server and reads the port and path its first line names.
  void Start(const fs::path& log) {
    int err_pipe[2];
    ASSERT_EQ(::pipe2(err_pipe, O_CLOEXEC), 0);
    pid_ = ::fork();
    if (pid_ == 0) {
      int null = ::open("/dev/null", O_RDWR);
      ::dup2(null, 0);
      ::dup2(null, 1);
      ::dup2(err_pipe[1], 2);
      ::execl(kLoadWispen.c_str(), "wispen", "mcp", "serve", "--transport", "http", "--addr",
              "127.0.0.1:0", "--log-path", log.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(err_pipe[1]);
    std::string err;
    char buf[512];
    while (err.find('\n') == std::string::npos) {
      ssize_t n = ::read(err_pipe[0], buf, sizeof buf);
      if (n <= 0) break;
      err.append(buf, static_cast<size_t>(n));
    }
    ::close(err_pipe[0]);
    const std::string head = "Wispen MCP server: http://127.0.0.1:";
    const std::string line = err.substr(0, err.find('\n'));
    ASSERT_TRUE(line.starts_with(head)) << err;
    port_ = std::atoi(line.c_str() + head.size());
    target_ = line.substr(line.find("/mcp?token="));
  }

  pid_t pid_ = -1;
  int port_ = 0;
  std::string target_;
};

constexpr const char* kBusyBody =
    "{\"error\":\"the MCP server is busy: every worker is handling a request and the queue is "
    "full; retry after the Retry-After delay\"}\n";

std::string SearchCall(int id) {
  return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) +
         R"(,"method":"tools/call","params":{"name":"search_activity","arguments":{"q":"fix","limit":5}}})";
}

bool IsResultOf(const HttpAnswer& a, int id) {
  return a.status == 200 &&
         a.body.starts_with(R"({"jsonrpc":"2.0","id":)" + std::to_string(id) +
                            R"(,"result":{"content":[{"type":"text","text":"{\"meta\":{\"total_matched\":60000,)");
}

bool IsBusyRefusal(const HttpAnswer& a) {
  return a.status == 503 && a.body == kBusyBody &&
         a.head.find("\r\nRetry-After: 1\r\n") != std::string::npos &&
         a.head.find("\r\nContent-Type: application/json\r\n") != std::string::npos;
}

TEST_F(McpServeLoadTest, ManyClientsAreAnsweredOrRefusedAtOnceAndMemoryIsGivenBack) {
  const fs::path log = TempDir() / "runtime.jsonl";
  WriteLog(log, 60000);
  Start(log);
  ASSERT_GT(port_, 0);
  ASSERT_TRUE(IsResultOf(PostTo(port_, target_, SearchCall(0)), 0));
  const long warm_rss = ProcStatus(pid_, "VmRSS");
  ASSERT_GT(warm_rss, 0);

  // Fewer clients than the listener admits from one account at once, more
  // than the workers and the queue together hold.
  constexpr int kClients = 60;
  std::vector<HttpAnswer> first(kClients);
  std::vector<int> attempts(kClients, 1);
  std::atomic<bool> sampling{true};
  std::atomic<long> peak_threads{0};
  std::thread sampler([&] {
    while (sampling) {
      peak_threads = std::max(peak_threads.load(), ProcStatus(pid_, "Threads"));
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  });
  std::latch go(kClients);
  std::vector<std::thread> clients;
  for (int i = 0; i < kClients; ++i) {
    clients.emplace_back([&, i] {
      const int id = i + 1;
      go.arrive_and_wait();
      first[i] = PostTo(port_, target_, SearchCall(id));
      // A refused client retries after the delay it was given.
      HttpAnswer a = first[i];
      while (IsBusyRefusal(a) && attempts[i] < 100) {
        std::this_thread::sleep_for(std::chrono::seconds(1));
        ++attempts[i];
        a = PostTo(port_, target_, SearchCall(id));
      }
      EXPECT_TRUE(IsResultOf(a, id)) << "client " << id << " after " << attempts[i]
                                     << " attempts: " << a.status << "\n" << a.head << "\n"
                                     << a.body.substr(0, 300);
    });
  }
  for (auto& t : clients) t.join();
  sampling = false;
  sampler.join();

  int answered = 0, refused = 0;
  for (int i = 0; i < kClients; ++i) {
    if (IsResultOf(first[i], i + 1)) {
      ++answered;
    } else if (IsBusyRefusal(first[i])) {
      ++refused;
    } else {
      ADD_FAILURE() << "client " << i + 1 << ": " << first[i].status << "\n"
                    << first[i].head << "\n" << first[i].body.substr(0, 300);
    }
  }
  EXPECT_GT(answered, 0);
  EXPECT_GT(refused, 0) << "every client was taken at once";
  // The connections (one thread each while they are read and answered), the
  // listener's standing workers and the MCP workers (at most 8): no thread
  // is started per waiting or refused message.
  EXPECT_LE(peak_threads.load(), kClients + 32 + 8 + 4);

  // Idle again, the process gives back what the searches held: it settles
  // near its size after one search.
  long idle_rss = ProcStatus(pid_, "VmRSS");
  for (int i = 0; i < 100 && idle_rss > warm_rss + 12 * 1024; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    idle_rss = ProcStatus(pid_, "VmRSS");
  }
  EXPECT_LE(idle_rss, warm_rss + 12 * 1024)
      << "RSS after one search " << warm_rss << " KiB, idle after " << kClients << " clients "
      << idle_rss << " KiB";
}

}  // namespace
}  // namespace wispen::cmd
