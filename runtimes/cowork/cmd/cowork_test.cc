// The Claude Cowork commands: in-process through the command tree with a
// fake ngrok on PATH and a listener on 127.0.0.1 opened by the test, and
// the built executable for the interrupt path.
#include "runtimes/cowork/cmd/cowork.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <fmt/core.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "cmd/endpoint/hooks/hooks.h"
#include "cmd/root.h"
#include "internal/auth/auth.h"
#include "internal/runtimelog/config/config.h"
#include "lib/crypto/jwt.h"
#include "lib/sys/sys.h"
#include "lib/testutil/testutil.h"
#include "runtimes/cowork/discover/status.h"
#include "runtimes/cowork/install/otel/otel.h"

namespace wispen::cmd {
namespace {

namespace fs = std::filesystem;
using std::chrono::system_clock;

// A TCP listener on 127.0.0.1 at a free port.
class CoworkListener {
 public:
  CoworkListener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(::listen(fd_, 8), 0);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
  }
  ~CoworkListener() { Close(); }
  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// A port nothing listens on: bound, then released.
int CoworkFreePort() {
  CoworkListener l;
  int port = l.port();
  l.Close();
  return port;
}

class CoworkCommandTest : public testutil::TempHomeTest {
 protected:
  void SetUp() override {
    testutil::TempHomeTest::SetUp();
    fs::create_directories(Bin());
    SetEnv("PATH", Bin().string());
  }

  fs::path Bin() const { return TempDir() / "bin"; }
  std::string Log() const { return (TempDir() / "runtime.jsonl").string(); }
  std::string ArgsFile() const { return (TempDir() / "ngrok-args").string(); }
  std::string PidFile() const { return (TempDir() / "ngrok-pid").string(); }

  // A fake ngrok: records its arguments and pid, then runs `body`.
  void FakeNgrok(const std::string& body) {
    fs::path p = Bin() / "ngrok";
    testutil::WriteFileOrDie(p, "#!/bin/sh\nPATH=/usr/bin:/bin\nprintf '%s\\n' \"$@\" > '" +
                                    ArgsFile() + "'\necho $$ > '" + PidFile() + "'\n" + body +
                                    "\n");
    ::chmod(p.c_str(), 0755);
  }

  // Runs the command tree with the configuration's OTLP/HTTP port set to
  // `port`; answers the error text ("" on success) and fills out_.
  std::string Run(std::vector<std::string> args, int port = 4318) {
    testutil::Override config(loadConfigForMode, [port](bool user, const std::string& log) {
      runtimelog::config::Config c = runtimelog::config::Default(user, log);
      c.collector.http_port = port;
      return c;
    });
    out_.clear();
    auto root = NewRootCommand();
    root->persistent_pre_run = nullptr;
    root->SetOut(&out_);
    root->SetErr(&err_);
    args.insert(args.begin(), {"endpoint", "integrations", "claude-cowork"});
    Status st = root->Execute(args);
    return st ? "" : st.error().Message();
  }

  cli::StringWriter out_;
  cli::StringWriter err_;
};

TEST_F(CoworkCommandTest, SetupRefusals) {
  FakeNgrok("echo 'url=https://abc.test'; exec sleep 30");
  CoworkListener listening;
  const int closed = CoworkFreePort();
  struct Case {
    std::vector<std::string> args;
    int port;
    std::string want;
  } cases[] = {
      {{"setup", "--ngrok", "--endpoint", "https://x"}, closed,
       "--endpoint cannot be combined with --ngrok"},
      {{"setup", "--endpoint", "http://c.example"}, closed,
       "--endpoint must be a public HTTPS URL reachable by Claude Cowork"},
      {{"setup"}, closed, "--endpoint is required unless --ngrok is set"},
      {{"setup", "--ngrok"}, closed,
       fmt::format("local OTLP HTTP receiver is not listening on 127.0.0.1:{}; run `wispen "
                   "endpoint install` or `wispen endpoint repair` first",
                   closed)},
  };
  for (const Case& k : cases) {
    EXPECT_EQ(Run(k.args, k.port), k.want);
    EXPECT_EQ(out_.str(), "");
    EXPECT_FALSE(fs::exists(ArgsFile())) << "ngrok started for " << k.want;
  }
  fs::remove(Bin() / "ngrok");
  EXPECT_EQ(Run({"setup", "--ngrok"}, listening.port()),
            "ngrok was not found on PATH; install ngrok or use --endpoint with a public HTTPS "
            "collector");
}

TEST_F(CoworkCommandTest, SetupWithPublicEndpoint) {
  EXPECT_EQ(Run({"setup", "--endpoint", "HTTPS://c.example/v1", "--headers", " "}), "");
  const std::string out = out_.str();
  EXPECT_TRUE(out.starts_with(runtimes::cowork::install::otel::PrintConfig(
      "HTTPS://c.example/v1", "HTTP/protobuf", " ",
      "deployment.environment=prod,service.name=claude-cowork")));
  EXPECT_TRUE(out.ends_with(
      "Copy these values into the Claude Cowork monitoring settings and save:\n"
      "  OTLP endpoint: HTTPS://c.example/v1\n"
      "  OTLP protocol: HTTP/protobuf\n"
      "  OTLP headers: (none)\n"
      "  Resource attributes: deployment.environment=prod,service.name=claude-cowork\n"))
      << out;
}

TEST_F(CoworkCommandTest, OpenAdminPage) {
  std::vector<std::string> opened;
  struct Case {
    Status answer;
    std::string want_err, want_out;
  } cases[] = {
      {Status{}, "", ""},
      {errors::Wrap(Error(auth::ErrNoBrowser), "SSH session without a display"), "",
       "Not opening a browser (SSH session without a display: no browser can be opened on this "
       "machine).\n"},
      {Error("xdg-open failed"), "xdg-open failed", ""},
  };
  for (const Case& k : cases) {
    testutil::Override browser(coworkOpenBrowser, [&](const std::string& address) {
      opened.push_back(address);
      return k.answer;
    });
    EXPECT_EQ(Run({"setup", "--endpoint", "https://c.example", "--open"}), k.want_err);
    EXPECT_TRUE(out_.str().ends_with(
        "Resource attributes: deployment.environment=prod,service.name=claude-cowork\n" +
        k.want_out))
        << out_.str();
  }
  ASSERT_EQ(opened.size(), 3u);
  EXPECT_EQ(opened[0], runtimes::cowork::install::otel::AdminSettingsURL());
}

// The header the tunnel setup printed, decoded: "wispen:<password>".
std::string CoworkDecodedHeader(const std::string& out) {
  const std::string mark = "  OTLP headers: Authorization=Basic ";
  size_t at = out.find(mark);
  if (at == std::string::npos) return "";
  size_t end = out.find('\n', at);
  auto decoded = crypto::Base64Decode(out.substr(at + mark.size(), end - at - mark.size()));
  return decoded ? *decoded : "";
}

TEST_F(CoworkCommandTest, TunnelCredentialAndArguments) {
  CoworkListener listening;
  FakeNgrok("echo 't=1 lvl=info msg=\"started tunnel\" url=\"https://abc.test\"'; sleep 0.2");
  std::vector<std::string> passwords;
  for (int run = 0; run < 2; ++run) {
    ASSERT_EQ(Run({"setup", "--ngrok", "--headers", "X-Ignored=1"}, listening.port()), "");
    const std::string out = out_.str();
    const std::string decoded = CoworkDecodedHeader(out);
    ASSERT_TRUE(decoded.starts_with("wispen:")) << out;
    const std::string password = decoded.substr(7);
    EXPECT_EQ(password.size(), 24u);
    EXPECT_EQ(password.find_first_not_of(
                  "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
              std::string::npos);
    EXPECT_EQ(testutil::ReadFileOrDie(ArgsFile()),
              fmt::format("http\n{}\n--basic-auth\nwispen:{}\n--host-header=rewrite\n--log\n"
                          "stdout\n--log-format\nlogfmt\n",
                          listening.port(), password));
    EXPECT_NE(out.find("OTLP endpoint:\n  https://abc.test\n"), std::string::npos) << out;
    EXPECT_NE(out.find("  Resource attributes: deployment.environment=local,service.name="
                       "claude-cowork\n"),
              std::string::npos);
    EXPECT_EQ(out.find("X-Ignored"), std::string::npos);
    EXPECT_TRUE(out.ends_with("Temporary ngrok tunnel is running. Press Ctrl-C to stop it.\n"));
    passwords.push_back(password);
  }
  EXPECT_NE(passwords[0], passwords[1]);

  // ngrok's own failure after the tunnel was up is the command's.
  FakeNgrok("echo 'url=https://abc.test'; exit 3");
  EXPECT_EQ(Run({"setup", "--ngrok"}, listening.port()), "exit status 3");
}

// Whether the fake ngrok whose pid `pid_file` holds still runs; one ended
// before it wrote its pid (the file missing or still empty) does not.
bool NgrokRunning(const std::string& pid_file) {
  std::error_code ec;
  if (!fs::exists(pid_file, ec)) return false;
  const std::string text = testutil::ReadFileOrDie(pid_file);
  if (text.find_first_of("0123456789") == std::string::npos) return false;
  const pid_t pid = std::stoi(text);
  return ::kill(pid, 0) == 0;
}

TEST_F(CoworkCommandTest, TunnelStartFailures) {
  // A wait for the URL that ends: short where it is what the case shows, long
  // where ngrok ends first, so that a slow start of the fake does not change
  // which comes first.
  struct Case {
    std::string body, want;
    std::chrono::milliseconds wait;
  } cases[] = {
      {"echo 'url=http://a'; exec sleep 30", "timed out waiting for ngrok public URL",
       std::chrono::milliseconds(300)},
      {"exec sleep 30", "timed out waiting for ngrok public URL", std::chrono::milliseconds(300)},
      {"echo 'lvl=info msg=starting'; exit 0", "ngrok exited before reporting a public URL",
       std::chrono::milliseconds(60'000)},
  };
  for (const Case& k : cases) {
    testutil::Override wait(ngrokURLWait, k.wait);
    std::error_code ec;
    fs::remove(PidFile(), ec);
    FakeNgrok(k.body);
    auto got = startNgrokTunnel(context::Context::Background(), 4318, "wispen", "pw");
    ASSERT_FALSE(got) << k.body;
    EXPECT_EQ(got.error().Message(), k.want);
    EXPECT_FALSE(NgrokRunning(PidFile())) << "ngrok left running: " << k.body;
  }

  // A failed browser opening ends the tunnel before the error is returned.
  CoworkListener listening;
  FakeNgrok("echo 'url=https://abc.test'; exec sleep 30");
  testutil::Override browser(coworkOpenBrowser,
                             [](const std::string&) { return Status(Error("no opener")); });
  EXPECT_EQ(Run({"setup", "--ngrok", "--open"}, listening.port()), "no opener");
  EXPECT_FALSE(NgrokRunning(PidFile()));
}

TEST_F(CoworkCommandTest, TunnelDrainsOutput) {
  // Megabytes before the URL (one line longer than a log line may be), and
  // more after it: ngrok must never block on its pipe.
  const std::string done = (TempDir() / "done").string();
  FakeNgrok("head -c 4000000 /dev/zero | tr '\\0' 'x'; echo; yes 'lvl=info msg=noise' | head -n "
            "200000; echo 'url=https://abc.test'; yes 'lvl=info msg=after' | head -n 400000; "
            "touch '" + done + "'; exit 0");
  auto got = startNgrokTunnel(context::Context::Background(), 4318, "wispen", "pw");
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ((*got)->URL, "https://abc.test");
  EXPECT_TRUE((*got)->Wait(context::Context::Background()));
  EXPECT_TRUE(fs::exists(done));
}

TEST_F(CoworkCommandTest, Validate) {
  const auto now = system_clock::time_point(std::chrono::seconds(1'800'000'000)) +
                   std::chrono::milliseconds(400);
  testutil::Override clock(sys::Now, [now] { return now; });
  const std::string old =
      morvellanobserve::DefaultFormatTimestamp(now - std::chrono::minutes(11));
  testutil::WriteFileOrDie(
      Log(), R"({"timestamp":")" + old + R"(","harness":{"name":"claude_cowork"}})" "\n"
             R"({"timestamp":")" + morvellanobserve::DefaultFormatTimestamp(now) +
                 R"(","harness":{"name":"cursor"}})" "\n");
  const std::string guidance =
      runtimes::cowork::install::otel::PrintConfig("", "HTTP/protobuf", "", "");
  // 1'800'000'000 s is 2027-01-15T08:00:00Z.
  EXPECT_EQ(Run({"validate", "--since", "10m", "--log-path", Log()}, 4999),
            "no Claude Cowork events observed in " + Log() + " since 2027-01-15T07:50:00Z");
  EXPECT_EQ(out_.str(), guidance);
  EXPECT_NE(guidance.find("  http://127.0.0.1:4318\n"), std::string::npos);

  EXPECT_EQ(Run({"validate", "--since", "12m", "--log-path", Log()}), "");
  EXPECT_EQ(out_.str(),
            "Claude Cowork events observed in endpoint runtime log since 2027-01-15T07:48:00Z.\n");

  EXPECT_EQ(Run({"validate", "--log-path", Log()}), "");
  EXPECT_EQ(out_.str(),
            "Claude Cowork events observed in endpoint runtime log. Last observed: "
            "2027-01-15T07:49:00Z.\n");

  EXPECT_EQ(Run({"validate", "--since", "10", "--log-path", Log()}),
            "--since must be a duration such as 10m: missing unit in duration \"10\"");

  const std::string missing = (TempDir() / "missing.jsonl").string();
  EXPECT_EQ(Run({"validate", "--log-path", missing, "--endpoint", "https://c.example",
                 "--headers", "a=b"}),
            "no Claude Cowork events observed in " + missing);
  EXPECT_EQ(out_.str(), runtimes::cowork::install::otel::PrintConfig("https://c.example",
                                                                     "HTTP/protobuf", "a=b", ""));
}

TEST_F(CoworkCommandTest, StatusAndPrintConfig) {
  EXPECT_EQ(Run({"status", "--log-path", Log()}), "");
  EXPECT_EQ(out_.str(),
            "Claude Cowork: detected=false observed=false\n"
            "Configure Claude Cowork in Claude Desktop organization settings\n");
  testutil::WriteFileOrDie(
      Log(), R"({"timestamp":"2026-05-01T10:00:00.9Z","harness":{"name":"claude_cowork"}})" "\n");
  EXPECT_EQ(Run({"status", "--log-path", Log()}), "");
  EXPECT_EQ(out_.str(),
            "Claude Cowork: detected=false observed=true last=2026-05-01T10:00:00Z\n"
            "Claude Cowork events have been observed in the endpoint runtime log\n");
  EXPECT_EQ(Run({"status", "--json", "--log-path", Log()}), "");
  EXPECT_EQ(out_.str(), runtimes::cowork::discover::EncodeStatus(
                            runtimes::cowork::discover::GetStatus(Log())) +
                            "\n");

  EXPECT_EQ(Run({"print-config"}, 4999), "");
  EXPECT_EQ(out_.str(), runtimes::cowork::install::otel::PrintConfig(
                            "http://127.0.0.1:4999", "HTTP/protobuf", "", ""));
  EXPECT_EQ(Run({"print-config", "--endpoint", "https://e", "--headers", "h=1",
                 "--resource-attributes", "a=1"}),
            "");
  EXPECT_EQ(out_.str(),
            runtimes::cowork::install::otel::PrintConfig("https://e", "HTTP/protobuf", "h=1", "a=1"));
}

// The process has a handler for SIGINT (its SigCgt mask has bit 1).
bool CoworkCatchesInterrupt(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("SigCgt:", 0) == 0) return (std::stoull(line.substr(7), nullptr, 16) & 2) != 0;
  }
  return false;
}

// The built executable: an interrupt stops ngrok, waits for it and ends the
// command with success.
TEST_F(CoworkCommandTest, InterruptEndsTunnelCleanly) {
  CoworkListener listening;
  runtimelog::config::Config cfg = runtimelog::config::Default(true, "");
  cfg.collector.http_port = listening.port();
  ASSERT_TRUE(runtimelog::config::DefaultSave(cfg));
  const std::string marker = (TempDir() / "interrupted").string();
  FakeNgrok("trap 'echo yes > \"" + marker +
            "\"; exit 0' INT\necho 'url=\"https://abc.test\"'\nwhile :; do sleep 0.05; done");

  int out[2];
  ASSERT_EQ(::pipe(out), 0);
  const std::string wispen = std::string(WISPEN_BINARY_DIR) + "/cmd/wispen";
  std::vector<std::string> env = {"HOME=" + Home().string(), "ProgramData=" + ProgramData().string(),
                                  "PATH=" + Bin().string(), "WISPEN_TELEMETRY=0",
                                  "WISPEN_UPDATE_CHECK=off"};
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::dup2(out[1], 1);
    ::close(out[0]);
    ::close(out[1]);
    int null = ::open("/dev/null", O_RDONLY);
    ::dup2(null, 0);
    std::vector<char*> argv, envp;
    for (const char* a : {"wispen", "endpoint", "integrations", "claude-cowork", "setup", "--ngrok"}) {
      argv.push_back(const_cast<char*>(a));
    }
    argv.push_back(nullptr);
    for (std::string& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    ::execve(wispen.c_str(), argv.data(), envp.data());
    ::_exit(127);
  }
  ::close(out[1]);
  std::string text;
  char buf[4096];
  while (text.find("Press Ctrl-C to stop it.\n") == std::string::npos) {
    ssize_t n = ::read(out[0], buf, sizeof buf);
    if (n <= 0) break;
    text.append(buf, static_cast<size_t>(n));
  }
  ASSERT_NE(text.find("Temporary ngrok tunnel is running."), std::string::npos) << text;
  // The line comes just before the wait subscribes to the signal: send it
  // once the process catches it.
  while (!CoworkCatchesInterrupt(pid)) ::usleep(10'000);
  ASSERT_EQ(::kill(pid, SIGINT), 0);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ::close(out[0]);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(testutil::ReadFileOrDie(marker), "yes\n");
  EXPECT_FALSE(NgrokRunning(PidFile()));
}

}  // namespace
}  // namespace wispen::cmd
