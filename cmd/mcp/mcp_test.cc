// `wispen mcp serve` and `wispen mcp doctor` as a client runs them: the
// built executable with lines on standard input, flags that are refused
// before anything is printed, a port that is taken, and the doctor's report.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include "lib/testutil/testutil.h"

namespace wispen::cmd {
namespace {

namespace fs = std::filesystem;

const std::string kMcpWispenExe = std::string(WISPEN_BINARY_DIR) + "/cmd/wispen";

struct McpRun {
  int status = -1;
  std::string out, err;
};

class McpCommandTest : public testutil::TempHomeTest {
 protected:
  void SetUp() override {
    TempHomeTest::SetUp();
    SetEnv("WISPEN_TELEMETRY", "0");
    SetEnv("WISPEN_UPDATE_CHECK", "off");
    log_ = TempDir() / "logs" / "runtime.jsonl";
  }

  // Runs wispen with `args`, `input` on standard input, until it exits.
  McpRun Run(const std::vector<std::string>& args, const std::string& input = "") {
    const fs::path in = TempDir() / "mcp.in", out = TempDir() / "mcp.out",
                   err = TempDir() / "mcp.err";
    testutil::WriteFileOrDie(in, input);
    pid_t pid = fork();
    if (pid == 0) {
      int i = ::open(in.c_str(), O_RDONLY),
          o = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600),
          e = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      dup2(i, 0);
      dup2(o, 1);
      dup2(e, 2);
      std::vector<char*> argv{const_cast<char*>("wispen")};
      for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
      argv.push_back(nullptr);
      execv(kMcpWispenExe.c_str(), argv.data());
      _exit(127);
    }
    McpRun run;
    int status = 0;
    waitpid(pid, &status, 0);
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    run.out = testutil::ReadFileOrDie(out);
    run.err = testutil::ReadFileOrDie(err);
    return run;
  }

  fs::path log_;
};

// A listening socket on 127.0.0.1 that holds its port for the test.
struct McpTakenPort {
  int fd = -1;
  int port = 0;
  McpTakenPort() {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd, 1);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
  }
  ~McpTakenPort() { ::close(fd); }
  std::string Addr() const { return "127.0.0.1:" + std::to_string(port); }
};

TEST_F(McpCommandTest, ServesLinesOnStandardInput) {
  const std::string input =
      "{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"initialize\",\"params\":{\"protocolVersion\":"
      "\"x\"}}\n"
      "{\"jsonrpc\":\"2.0\",\"method\":\"notifications/initialized\"}\n"
      "\n"
      "{\"jsonrpc\":\"2.0\",\"id\":7.50,\"method\":\"ping\"}\n"
      "{\"jsonrpc\":\"2.0\",\"id\":\"a\",\"method\":\"tools/call\",\"params\":{\"name\":"
      "\"search_activity\",\"arguments\":{\"since\":\"2026-03-05\"}}}\n";
  McpRun run = Run({"mcp", "serve", "--log-path", log_.string()}, input);
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.err, "");
  const std::string want_init_prefix =
      R"({"jsonrpc":"2.0","id":1,"result":{"capabilities":{"prompts":{},"tools":{}},"protocolVersion":"2024-11-05","serverInfo":{"name":"wispen","version":")";
  ASSERT_TRUE(run.out.starts_with(want_init_prefix)) << run.out;
  const std::string rest = run.out.substr(run.out.find("\n") + 1);
  EXPECT_TRUE(rest.starts_with(
      R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"parse error"}})"
      "\n"
      R"({"jsonrpc":"2.0","id":7.50,"result":{}})"
      "\n"
      R"({"jsonrpc":"2.0","id":"a","result":{"content":[{"type":"text","text":"since must be RFC3339: )"))
      << rest;
  EXPECT_TRUE(rest.ends_with("\"}],\"isError\":true}}\n")) << rest;

  McpRun empty = Run({"mcp", "serve", "--log-path", log_.string()});
  EXPECT_EQ(empty.status, 0);
  EXPECT_EQ(empty.out, "");
  EXPECT_EQ(empty.err, "");

  // A line over 4 MiB is answered with an error; the next line is served.
  McpRun too_long = Run({"mcp", "serve", "--log-path", log_.string()},
                        std::string((size_t{4} << 20) + 1, ' ') +
                            "\n{\"jsonrpc\":\"2.0\",\"id\":2,\"method\":\"ping\"}\n");
  EXPECT_EQ(too_long.status, 0);
  EXPECT_EQ(too_long.out,
            "{\"jsonrpc\":\"2.0\",\"id\":null,\"error\":{\"code\":-32600,\"message\":\"invalid "
            "request: mcp: input line too long (the limit is 4194304 bytes)\"}}\n"
            "{\"jsonrpc\":\"2.0\",\"id\":2,\"result\":{}}\n");
  EXPECT_EQ(too_long.err, "");
}

TEST_F(McpCommandTest, RefusesBadTransportAndAddressBeforePrinting) {
  struct Case {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{"mcp", "serve", "--transport", "HTTP"}, "Error: transport must be \"stdio\" or \"http\"\n"},
      {{"mcp", "doctor", "--transport", "sse"}, "Error: transport must be \"stdio\" or \"http\"\n"},
      {{"mcp", "serve", "--transport", "http", "--addr", "localhost:8766"},
       "Error: dashboard address must bind to a loopback IP\n"},
      {{"mcp", "serve", "--transport", "http", "--addr", "0.0.0.0:8766"},
       "Error: dashboard address must bind to a loopback IP\n"},
      {{"mcp", "serve", "--transport", "http", "--addr", "8766"},
       "Error: address 8766: missing port in address\n"},
  };
  for (const Case& c : cases) {
    McpRun run = Run(c.args);
    EXPECT_EQ(run.status, 1) << c.args.back();
    EXPECT_EQ(run.out, "") << c.args.back();
    EXPECT_EQ(run.err, c.err) << c.args.back();
  }
}

TEST_F(McpCommandTest, ServeOnATakenPortPrintsItsLinesThenFails) {
  McpTakenPort taken;
  McpRun run = Run(
      {"mcp", "serve", "--transport", "http", "--addr", taken.Addr(), "--log-path", log_.string()});
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.out, "");
  const std::string head = "Wispen MCP server: http://" + taken.Addr() + "/mcp?token=";
  ASSERT_TRUE(run.err.starts_with(head)) << run.err;
  const size_t line_end = run.err.find('\n');
  EXPECT_EQ(line_end - head.size(), 43u) << run.err;
  EXPECT_TRUE(run.err.substr(line_end + 1)
                  .starts_with("Runtime log: " + log_.string() + "\nError: listen tcp " +
                               taken.Addr() + ": bind: "))
      << run.err;
}

// Served on port 0, the printed address names the port bound and the
// launch token; a request with that address is answered, one without the
// token is refused.
TEST_F(McpCommandTest, ServeOverHTTPPrintsTheBoundPortAndToken) {
  int err_pipe[2];
  ASSERT_EQ(::pipe2(err_pipe, O_CLOEXEC), 0);
  pid_t pid = fork();
  if (pid == 0) {
    int null = ::open("/dev/null", O_RDWR);
    dup2(null, 0);
    dup2(null, 1);
    dup2(err_pipe[1], 2);
    execl(kMcpWispenExe.c_str(), "wispen", "mcp", "serve", "--transport", "http", "--addr",
          "127.0.0.1:0", "--log-path", log_.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  ::close(err_pipe[1]);
  std::string err;
  char buf[512];
  while (err.find('\n') == std::string::npos) {
    ssize_t n = ::read(err_pipe[0], buf, sizeof buf);
    if (n <= 0) break;
    err.append(buf, static_cast<size_t>(n));
  }
  const std::string head = "Wispen MCP server: http://127.0.0.1:";
  const std::string line = err.substr(0, err.find('\n'));
  ASSERT_TRUE(line.starts_with(head)) << err;
  const size_t slash = line.find("/mcp?token=");
  ASSERT_NE(slash, std::string::npos) << line;
  const int port = std::stoi(line.substr(head.size(), slash - head.size()));
  const std::string token = line.substr(slash + 11);
  EXPECT_GT(port, 0);
  EXPECT_EQ(token.size(), 43u);
  auto post = [&](const std::string& target) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    std::string answer;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
      const std::string body = R"({"jsonrpc":"2.0","id":1,"method":"ping"})";
      const std::string req = "POST " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" +
                              "Content-Type: application/json\r\nConnection: close\r\n" +
                              "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
                              body;
      (void)::write(fd, req.data(), req.size());
      for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) answer.append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
    return answer;
  };
  const std::string good = post(line.substr(line.find("/mcp")));
  const std::string refused = post("/mcp");
  ::kill(pid, SIGTERM);
  int status = 0;
  waitpid(pid, &status, 0);
  ::close(err_pipe[0]);
  EXPECT_TRUE(good.starts_with("HTTP/1.1 200")) << good;
  EXPECT_TRUE(good.ends_with("{\"jsonrpc\":\"2.0\",\"id\":1,\"result\":{}}\n")) << good;
  EXPECT_TRUE(refused.starts_with("HTTP/1.1 401")) << refused;
}

TEST_F(McpCommandTest, DoctorWithoutALog) {
  McpRun run = Run({"mcp", "doctor", "--log-path", log_.string()});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.err, "");
  const std::string head = "Wispen MCP doctor\n\nTransport: stdio\nRuntime log: " + log_.string() +
                           "\nRuntime log source: ";
  ASSERT_TRUE(run.out.starts_with(head)) << run.out;
  const std::string after_source = run.out.substr(run.out.find('\n', head.size()) + 1);
  EXPECT_EQ(after_source,
            "Runtime log check: no log file yet\n"
            "Wispen MCP can still start, but activity answers will be empty until endpoint "
            "telemetry writes events.\n"
            "Sampled events: 0\n"
            "Malformed lines: 0\n"
            "Readable archives: 0\n"
            "MCP tools: search_activity, summarize_activity, get_activity_event, "
            "list_activity_filters, search_memory, get_memory, get_memory_context, intel_lookup, "
            "intel_get_artifact, intel_check, intel_check_installed\n"
            "\n"
            "MCP client config:\n"
            "{\n"
            "  \"mcpServers\": {\n"
            "    \"wispen\": {\n"
            "      \"command\": \"wispen\",\n"
            "      \"args\": [\"mcp\", \"serve\", \"--transport\", \"stdio\"]\n"
            "    }\n"
            "  }\n"
            "}\n"
            "\n"
            "\"wispen\" is the local server: it reads this machine's runtime log and approved "
            "memory.\n"
            "For session history forwarded to Wispen Cloud, run `wispen mcp connect`, which "
            "registers\n"
            "the separate \"wispen-managed\" server in your harnesses. The two names never "
            "overwrite each other.\n");
}

TEST_F(McpCommandTest, DoctorOverHTTP) {
  testutil::WriteFileOrDie(
      log_,
      R"({"timestamp":"2026-03-05T10:00:00Z","event":{"action":"prompt.submitted","category":"prompt"},"harness":{"name":"codex"},"severity":"info"})"
      "\n{broken\n");
  McpTakenPort taken;
  McpRun busy = Run({"mcp", "doctor", "--transport", "http", "--addr", taken.Addr(), "--log-path",
                     log_.string()});
  EXPECT_EQ(busy.status, 1);
  EXPECT_EQ(busy.out, "Wispen MCP doctor\n\nTransport: http\nHTTP address: " + taken.Addr() + "\n");
  EXPECT_TRUE(busy.err.starts_with("Error: HTTP bind check failed for " + taken.Addr() +
                                   ": listen tcp " + taken.Addr() + ": bind: "))
      << busy.err;

  const std::string free_addr = [] {
    McpTakenPort probe;
    return probe.Addr();
  }();
  McpRun ok = Run(
      {"mcp", "doctor", "--transport", "http", "--addr", free_addr, "--log-path", log_.string()});
  EXPECT_EQ(ok.status, 0) << ok.err;
  EXPECT_NE(ok.out.find("HTTP address: " + free_addr + "\nHTTP bind check: ok\nRuntime log: "),
            std::string::npos)
      << ok.out;
  EXPECT_NE(ok.out.find("Runtime log check: ok\nSampled events: 1\nMalformed lines: 1\n"
                        "Readable archives: 0\nMCP tools: search_activity, "),
            std::string::npos)
      << ok.out;
  EXPECT_EQ(ok.out.find("MCP client config:"), std::string::npos);
}

}  // namespace
}  // namespace wispen::cmd
