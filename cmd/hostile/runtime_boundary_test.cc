// The built `wispen`, which links its C++ runtime in, against what makes the
// libraries it uses throw: a multipart form that its servers' HTTP engine
// cannot read as a plain body, hostile Host headers, and a TOML file the
// reader rejects. Each must end in an answer or an error value, never in an
// abort (the engine and the reader throw on a runtime of their own unless
// the program keeps them on one with the code that catches).
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "lib/testutil/testutil.h"

namespace wispen::cmd {
namespace {

const std::string kBoundaryWispen = std::string(WISPEN_BINARY_DIR) + "/cmd/wispen";

// Starts the built wispen with `args`, standard input from /dev/null,
// standard output to `out` (or /dev/null when empty) and standard error to
// `err`; the child's pid.
pid_t SpawnBoundaryWispen(const std::vector<std::string>& args, const std::string& out,
                          const std::string& err) {
  const pid_t pid = ::fork();
  if (pid != 0) return pid;
  const int null = ::open("/dev/null", O_RDWR);
  const int out_fd = out.empty() ? null : ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  const int err_fd = err == out ? out_fd : ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ::dup2(null, 0);
  ::dup2(out_fd, 1);
  ::dup2(err_fd, 2);
  std::vector<char*> argv{const_cast<char*>("wispen")};
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  ::execv(kBoundaryWispen.c_str(), argv.data());
  ::_exit(127);
}

// The 92-byte request a web page may send any loopback port without a
// preflight: a multipart form whose body the engine's form reader takes.
constexpr char kMultipartRequest[] =
    "POST / HTTP/1.1\r\nContent-Type: multipart/form-data; boundary=X\r\n"
    "Content-Length: 7\r\n\r\n--X\r\n\r\n";

class RuntimeBoundaryTest : public testutil::TempHomeTest {
 protected:
  void TearDown() override {
    if (server_ > 0) {
      ::kill(server_, SIGKILL);
      ::waitpid(server_, nullptr, 0);
    }
    testutil::TempHomeTest::TearDown();
  }

  // Starts `wispen args...` and reads what it prints (standard output and
  // error, where the MCP server writes its address) until it prints `head`
  // and a port; the port, or 0.
  int StartServer(const std::vector<std::string>& args, const std::string& head) {
    const std::string out = (TempDir() / "server.out").string();
    server_ = SpawnBoundaryWispen(args, out, out);
    std::string text;
    size_t at = std::string::npos;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < until) {
      std::ifstream in(out);
      std::stringstream read;
      read << in.rdbuf();
      text = read.str();
      at = text.find(head);
      if (at != std::string::npos && text.find('/', at + head.size()) != std::string::npos) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (at == std::string::npos || text.find('/', at + head.size()) == std::string::npos) {
      ADD_FAILURE() << "no address printed: " << text;
      return 0;
    }
    return std::atoi(text.c_str() + at + head.size());
  }

  // Whether the server started is still running.
  bool ServerRuns() {
    int status = 0;
    return server_ > 0 && ::waitpid(server_, &status, WNOHANG) == 0;
  }

  pid_t server_ = -1;
};

// Sends `request` to 127.0.0.1:port and reads the answer until the server
// closes the connection (at most 10 s).
std::string BoundaryExchange(int port, const std::string& request) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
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

std::string StatusLine(const std::string& answer) { return answer.substr(0, answer.find("\r\n")); }

TEST_F(RuntimeBoundaryTest, ServersAnswerMultipartFormsAndHostileHostsAndKeepServing) {
  struct Server {
    std::vector<std::string> args;
    std::string head;
  } servers[] = {
      {{"endpoint", "dashboard", "--addr", "127.0.0.1:0"}, "Wispen endpoint dashboard: http://127.0.0.1:"},
      {{"mcp", "serve", "--transport", "http", "--addr", "127.0.0.1:0"},
       "Wispen MCP server: http://127.0.0.1:"},
  };
  for (const Server& s : servers) {
    SCOPED_TRACE(s.args[0]);
    const int port = StartServer(s.args, s.head);
    ASSERT_GT(port, 0);
    const std::string self = "127.0.0.1:" + std::to_string(port);
    struct Case {
      std::string name, request, status;
    } cases[] = {
        {"multipart form", std::string(kMultipartRequest, sizeof kMultipartRequest - 1),
         "HTTP/1.1 415 Unsupported Media Type"},
        {"multipart form, letter case", "POST /mcp HTTP/1.1\r\nHost: " + self +
             "\r\nContent-Type: Multipart/Form-Data; boundary=X\r\nContent-Length: 7\r\n\r\n"
             "--X\r\n\r\n",
         "HTTP/1.1 415 Unsupported Media Type"},
        {"user part", "GET / HTTP/1.1\r\nHost: " + self + "@evil.example\r\n\r\n",
         "HTTP/1.1 400 Bad Request"},
        {"tab", "GET / HTTP/1.1\r\nHost: 127.0.0.1\t:" + std::to_string(port) + "\r\n\r\n",
         "HTTP/1.1 400 Bad Request"},
        {"control byte", "GET / HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\x01\r\n\r\n",
         "HTTP/1.1 400 Bad Request"},
        {"two Host headers", "GET / HTTP/1.1\r\nHost: " + self + "\r\nHost: evil.example\r\n\r\n",
         "HTTP/1.1 400 Bad Request"},
        {"two Host headers, both its own", "GET / HTTP/1.1\r\nHost: " + self + "\r\nHost: " + self +
             "\r\n\r\n",
         "HTTP/1.1 400 Bad Request"},
        // What passes the listener meets the server's own checks: without
        // the launch token, 401.
        {"its own address", "GET / HTTP/1.1\r\nHost: " + self + "\r\nConnection: close\r\n\r\n",
         "HTTP/1.1 401 Unauthorized"},
        {"localhost", "GET / HTTP/1.1\r\nHost: localhost:" + std::to_string(port) +
             "\r\nConnection: close\r\n\r\n",
         "HTTP/1.1 401 Unauthorized"},
    };
    for (const Case& c : cases) {
      EXPECT_EQ(StatusLine(BoundaryExchange(port, c.request)), c.status) << c.name;
      ASSERT_TRUE(ServerRuns()) << c.name;
    }
    ::kill(server_, SIGKILL);
    ::waitpid(server_, nullptr, 0);
    server_ = -1;
  }
}

// A TOML file of an agent runtime that the reader rejects is reported, not
// an abort, by every command that reads it.
TEST_F(RuntimeBoundaryTest, ABrokenTomlFileIsReadAsAnError) {
  testutil::WriteFileOrDie(Home() / ".kimi-code" / "config.toml", "[");
  SetEnv("WISPEN_ONBOARDING", "0");
  // The exit status each gives in a HOME with nothing installed; -1: the
  // health checks' verdict, which is theirs to give.
  const std::pair<std::vector<std::string>, int> commands[] = {
      {{"status"}, 0}, {{"doctor"}, -1}, {{"endpoint", "install", "--dry-run"}, 0}};
  for (const auto& [args, code] : commands) {
    const std::string err = (TempDir() / "stderr").string();
    const pid_t pid = SpawnBoundaryWispen(args, "", err);
    ASSERT_GE(pid, 0);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_FALSE(WIFSIGNALED(status)) << args[0] << " ended by signal " << WTERMSIG(status) << ": "
                                      << testutil::ReadFileOrDie(err);
    ASSERT_TRUE(WIFEXITED(status)) << args[0];
    EXPECT_NE(WEXITSTATUS(status), 127) << args[0];
    if (code >= 0) {
      EXPECT_EQ(WEXITSTATUS(status), code) << args[0];
    }
    EXPECT_EQ(testutil::ReadFileOrDie(err).find("terminate called"), std::string::npos) << args[0];
  }
}

}  // namespace
}  // namespace wispen::cmd
