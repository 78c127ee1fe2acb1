// The first road of a new user, run as a black box: `wispen endpoint install`
// in user mode finds the collector built beside wispen, starts it, and
// status, doctor and uninstall see it through.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <string_view>
#include <thread>

#include <fmt/format.h>

#include "lib/json/value.h"
#include "lib/testutil/ports.h"
#include "lib/testutil/testutil.h"
#include "pkg/morvellanobserve/event/event.h"

namespace wispen::cmd {
namespace {

// Whether `text` names the address with its whole port: a port picked for
// a test, such as 43189, may begin with a default port's digits.
bool NamesAddress(std::string_view text, std::string_view address) {
  for (size_t at = text.find(address); at != std::string_view::npos; at = text.find(address, at + 1)) {
    const size_t after = at + address.size();
    if (after == text.size() || !std::isdigit(static_cast<unsigned char>(text[after]))) return true;
  }
  return false;
}

namespace fs = std::filesystem;

using testutil::FreeLoopbackPort;

class CollectorRoadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/wispen-road-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    fs::create_directories(root_ + "/home");
    fs::create_directories(root_ + "/bin");
    grpc_ = FreeLoopbackPort();
    http_ = FreeLoopbackPort();
    health_ = FreeLoopbackPort();
  }
  // The supervised collector's process id, 0 when none is recorded.
  int CollectorPid() const {
    std::ifstream pid_file(root_ + "/home/.wispen/endpoint/collector.pid");
    std::string text((std::istreambuf_iterator<char>(pid_file)), {});
    auto at = text.find("\"pid\":");
    return at == std::string::npos ? 0 : std::atoi(text.c_str() + at + 6);
  }
  void TearDown() override {
    // A collector the test left running is stopped.
    if (int pid = CollectorPid(); pid > 1) ::kill(pid, SIGKILL);
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  std::tuple<int, std::string, std::string> Wispen(const std::string& args) {
    std::string line = fmt::format(
        "cd {0} && env -i PATH={0}/bin:/usr/bin:/bin HOME={0}/home ProgramData={0}/programdata "
        "WISPEN_ONBOARDING=0 "
        "WISPEN_TELEMETRY=0 WISPEN_UPDATE_CHECK=off {1} {2} >{0}/out 2>{0}/err </dev/null",
        root_, std::string(WISPEN_BINARY_DIR) + "/cmd/wispen", args);
    int status = std::system(line.c_str());
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, testutil::ReadFileOrDie(root_ + "/out"),
            testutil::ReadFileOrDie(root_ + "/err")};
  }
  std::string Ports() const {
    return fmt::format("--otlp-grpc-port {} --otlp-http-port {} --health-port {}", grpc_, http_,
                       health_);
  }
  std::string root_;
  int grpc_ = 0, http_ = 0, health_ = 0;
};

// A listener on 127.0.0.1 at `port`, held by this test's process.
class HeldPort {
 public:
  explicit HeldPort(int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ok_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
          ::listen(fd_, 4) == 0;
  }
  ~HeldPort() { ::close(fd_); }
  bool ok() const { return ok_; }

 private:
  int fd_ = -1;
  bool ok_ = false;
};

// Another program on the default ports: the install stops before it starts
// anything, naming each busy port, who holds it and the flag that moves it;
// with those flags it installs, and the collector and Claude Code's
// telemetry settings use the ports given.
TEST_F(CollectorRoadTest, BusyDefaultPortsStopTheInstallAtOnceAndTheirFlagsMoveIt) {
  if (auto own = testutil::EnterOwnNetwork(); !own) {
    GTEST_SKIP() << "needs a network namespace of its own: " << own.error().Message();
  }
  HeldPort grpc(4317), http(4318), health(13133);
  ASSERT_TRUE(grpc.ok() && http.ok() && health.ok());
  std::ifstream comm_file("/proc/self/comm");
  std::string comm;
  std::getline(comm_file, comm);
  const std::string self = fmt::format("{} (pid {})", comm, ::getpid());

  auto [code, out, err] = Wispen("endpoint install --harness claude");
  EXPECT_NE(code, 0) << out << err;
  for (const std::string& part :
       {fmt::format("OTLP gRPC port 4317 is in use by {}; choose another with --otlp-grpc-port", self),
        fmt::format("OTLP HTTP port 4318 is in use by {}; choose another with --otlp-http-port", self),
        fmt::format("collector health-check port 13133 is in use by {}; choose another with "
                    "--health-port",
                    self)}) {
    EXPECT_NE(err.find(part), std::string::npos) << err;
  }
  EXPECT_EQ(err.find("waiting up to"), std::string::npos) << "no wait for a port nobody releases";
  EXPECT_FALSE(fs::exists(root_ + "/home/.wispen/endpoint/config.json"));

  std::tie(code, out, err) = Wispen("endpoint install --harness claude " + Ports());
  ASSERT_EQ(code, 0) << out << err;
  std::tie(code, out, err) = Wispen("status");
  ASSERT_EQ(code, 0) << err;
  EXPECT_NE(out.find("\nCollector: grpc=true http=true\n"), std::string::npos) << out;
  // Claude Code has sent nothing yet: a warning, no failure.
  std::tie(code, out, err) = Wispen("doctor");
  EXPECT_EQ(code, 0) << out << err;
  EXPECT_NE(out.find("Summary: 0 failure(s)"), std::string::npos) << out;
  const std::string settings = testutil::ReadFileOrDie(root_ + "/home/.claude/settings.json");
  EXPECT_NE(settings.find(fmt::format("127.0.0.1:{}", grpc_)), std::string::npos) << settings;
  EXPECT_FALSE(NamesAddress(settings, "127.0.0.1:4317")) << settings;
  std::tie(code, out, err) = Wispen("endpoint uninstall --keep-logs");
  EXPECT_EQ(code, 0) << out << err;
}

TEST_F(CollectorRoadTest, InstallStatusDoctorUninstall) {
  // The fresh configuration names the default ports: probed in a network of
  // the test's own, they answer only as the test arranges.
  if (auto own = testutil::EnterOwnNetwork(); !own) {
    GTEST_SKIP() << "needs a network namespace of its own: " << own.error().Message();
  }

  auto [code, out, err] = Wispen("endpoint install " + Ports());
  ASSERT_EQ(code, 0) << out << err;
  EXPECT_NE(out.find("Collector config written to"), std::string::npos) << out;

  std::tie(code, out, err) = Wispen("status");
  ASSERT_EQ(code, 0) << err;
  EXPECT_NE(out.find("\nCollector: grpc=true http=true\n"), std::string::npos) << out;
  EXPECT_NE(out.find("running=true"), std::string::npos) << out;

  std::tie(code, out, err) = Wispen("doctor");
  EXPECT_EQ(code, 0) << out << err;
  EXPECT_NE(out.find("All endpoint health checks passed."), std::string::npos) << out;

  // A collector that dies is reported down, and repair starts it again.
  const int pid = CollectorPid();
  ASSERT_GT(pid, 1);
  ASSERT_EQ(::kill(pid, SIGKILL), 0);
  for (int i = 0; i < 100 && ::kill(pid, 0) == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  std::tie(code, out, err) = Wispen("status");
  EXPECT_NE(out.find("\nCollector: grpc=false http=false (Collector ports are not listening)\n"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("running=false"), std::string::npos) << out;
  std::tie(code, out, err) = Wispen("endpoint repair " + Ports());
  ASSERT_EQ(code, 0) << out << err;
  std::tie(code, out, err) = Wispen("status");
  EXPECT_NE(out.find("\nCollector: grpc=true http=true\n"), std::string::npos) << out;
  EXPECT_NE(CollectorPid(), pid);

  // A runtime's live usage and the same request read later from its
  // transcript count once in the token report.
  httplib::Client client("127.0.0.1", http_);
  auto posted = client.Post("/v1/logs", R"({"resourceLogs":[{"resource":{"attributes":[
    {"key":"service.name","value":{"stringValue":"claude-code"}}]},"scopeLogs":[{"logRecords":[
    {"timeUnixNano":"1767225600000000000","eventName":"claude_code.api_request","attributes":[
    {"key":"session.id","value":{"stringValue":"road-1"}},
    {"key":"model","value":{"stringValue":"claude-sonnet-4-5"}},
    {"key":"input_tokens","value":{"intValue":"100"}},
    {"key":"output_tokens","value":{"intValue":"20"}},
    {"key":"cost_usd","value":{"doubleValue":0.25}}]}]}]}]})",
                            "application/json");
  ASSERT_TRUE(posted) << "error " << static_cast<int>(posted.error());
  EXPECT_EQ(posted->status, 200) << posted->body;

  // Uninstalling stops the collector, which writes what it batched first.
  std::tie(code, out, err) = Wispen("endpoint uninstall --keep-logs");
  ASSERT_EQ(code, 0) << out << err;
  const std::string log = root_ + "/home/.wispen/endpoint/logs/runtime.jsonl";
  {
    morvellanobserve::HarnessInfo h;
    h.name = "claude_code";
    h.collection_method = "poll";
    auto polled = morvellanobserve::NewEvent("token.usage", "metric", "info", h, "1",
                                             "Claude Code token usage observed", "local",
                                             std::nullopt, "observed");
    polled.timestamp = "2026-01-01T00:00:09.000000000Z";
    polled.session.emplace().id = "road-1";
    polled.model = "claude-sonnet-4-5";
    auto& u = polled.gen_ai.emplace().usage.emplace();
    u.input_tokens = 100;
    u.output_tokens = 20;
    std::ofstream(log, std::ios::app) << morvellanobserve::MarshalEvent(polled) << "\n";
  }
  std::tie(code, out, err) = Wispen("token-usage --json --log-path " + log);
  ASSERT_EQ(code, 0) << err;
  auto report = json::Parse(out);
  ASSERT_TRUE(report.has_value()) << out;
  const json::Value* totals = report->Find("totals");
  ASSERT_NE(totals, nullptr) << out;
  EXPECT_EQ(totals->Find("input_tokens")->text(), "100") << out;
  EXPECT_EQ(totals->Find("output_tokens")->text(), "20") << out;
  EXPECT_EQ(totals->Find("cost_usd")->text(), "0.25") << out;
  // The collector has stopped: its ports are free again.
  bool freed = false;
  for (int i = 0; i < 40 && !freed; ++i) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(http_));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    freed = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0;
    ::close(fd);
    if (!freed) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_TRUE(freed);
  EXPECT_FALSE(fs::exists(root_ + "/home/.wispen/endpoint/otelcol.yaml"));
}

// The README's quick start, command by command, on a HOME with a small Claude
// Code footprint: each step exits 0 and shows what the README says it shows.
TEST_F(CollectorRoadTest, ReadmeQuickStartRunsInOrder) {
  const std::string home = root_ + "/home";
  const std::string repo = root_ + "/repo";
  fs::create_directories(repo);
  testutil::WriteFileOrDie(home + "/.claude/settings.json", "{}\n");
  // A session from a minute ago, so the install's 30-day backfill reads it.
  const std::time_t minute_ago = std::time(nullptr) - 60;
  std::tm utc{};
  ::gmtime_r(&minute_ago, &utc);
  char ts[32];
  std::strftime(ts, sizeof ts, "%Y-%m-%dT%H:%M:%S.000Z", &utc);
  testutil::WriteFileOrDie(
      home + "/.claude/projects/quick/s-quick.jsonl",
      fmt::format(
          R"({{"type":"user","uuid":"u-1","sessionId":"s-quick","cwd":"{0}","version":"2.1.0","timestamp":"{1}","message":{{"role":"user","content":"List the files"}}}}
{{"type":"assistant","uuid":"a-1","sessionId":"s-quick","cwd":"{0}","requestId":"req-1","timestamp":"{1}","message":{{"id":"msg_1","model":"claude-sonnet-4-5","role":"assistant","usage":{{"input_tokens":1200,"output_tokens":300}},"content":[{{"type":"tool_use","id":"tu-1","name":"Bash","input":{{"command":"cat ~/.aws/credentials"}}}}]}}}}
)",
          repo, ts));

  // wispen endpoint install
  auto [code, out, err] = Wispen("endpoint install " + Ports());
  ASSERT_EQ(code, 0) << out << err;
  EXPECT_NE(out.find("Next step:"), std::string::npos) << out;
  const std::string settings = testutil::ReadFileOrDie(home + "/.claude/settings.json");
  EXPECT_NE(settings.find("wispen-hooks"), std::string::npos) << settings;

  // Use an agent: the installed hook handler records a tool call as Claude
  // Code would run it.
  const std::string hook = home + "/.wispen/endpoint/hooks/wispen-hooks";
  ASSERT_TRUE(fs::exists(hook));
  testutil::WriteFileOrDie(
      root_ + "/payload.json",
      fmt::format(R"({{"session_id":"s-live","hook_event_name":"PreToolUse","cwd":"{}","tool_name":"Bash","tool_input":{{"command":"echo hello > out.txt"}},"tool_use_id":"tu-live"}})",
                  repo));
  {
    // The PreToolUse command exactly as the install wrote it.
    auto parsed = json::Parse(settings);
    ASSERT_TRUE(parsed.has_value()) << settings;
    const json::Value* pre = parsed->Find("hooks") ? parsed->Find("hooks")->Find("PreToolUse")
                                                   : nullptr;
    ASSERT_TRUE(pre != nullptr && !pre->items().empty()) << settings;
    const json::Value* inner = pre->items()[0].Find("hooks");
    ASSERT_TRUE(inner != nullptr && !inner->items().empty()) << settings;
    const std::string command = inner->items()[0].Find("command")->text();
    const std::string line = fmt::format(
        "cd {0} && env -i PATH=/usr/bin:/bin HOME={1} {2} <{3}/payload.json >{3}/hook.out "
        "2>{3}/hook.err",
        repo, home, command, root_);
    int status = std::system(line.c_str());
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
        << testutil::ReadFileOrDie(root_ + "/hook.err");
  }
  const std::string log = testutil::ReadFileOrDie(home + "/.wispen/endpoint/logs/runtime.jsonl");
  EXPECT_NE(log.find(R"("command":"echo hello \u003e out.txt")"), std::string::npos) << log;

  // wispen status
  std::tie(code, out, err) = Wispen("status");
  ASSERT_EQ(code, 0) << err;
  EXPECT_NE(out.find("\nCollector: grpc=true http=true\n"), std::string::npos) << out;
  EXPECT_NE(out.find("Last event:"), std::string::npos) << out;
  EXPECT_EQ(out.find("Last event: none"), std::string::npos) << out;

  // wispen endpoint dashboard: a loopback link with its launch token.
  {
    const int port = FreeLoopbackPort();
    const std::string cmd = fmt::format(
        "cd {0} && exec env -i PATH=/usr/bin:/bin HOME={0}/home WISPEN_TELEMETRY=0 "
        "WISPEN_UPDATE_CHECK=off {1}/cmd/wispen endpoint dashboard --addr 127.0.0.1:{2} "
        ">{0}/dash.out 2>&1 </dev/null",
        root_, WISPEN_BINARY_DIR, port);
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::execl("/bin/sh", "sh", "-c", cmd.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    const std::string head = fmt::format("http://127.0.0.1:{}/", port);
    std::string text;
    for (int i = 0; i < 500 && text.find("?token=") == std::string::npos; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      std::ifstream dash(root_ + "/dash.out");
      text.assign(std::istreambuf_iterator<char>(dash), {});
    }
    EXPECT_NE(text.find(head), std::string::npos) << text;
    EXPECT_NE(text.find("?token="), std::string::npos) << text;
    ::kill(pid, SIGTERM);
    int status = 0;
    ::waitpid(pid, &status, 0);
  }

  // wispen traces, in a pipe: the sessions as plain lines.
  std::tie(code, out, err) = Wispen("traces");
  ASSERT_EQ(code, 0) << err;
  EXPECT_NE(out.find("s-quick"), std::string::npos) << out;

  // wispen token-usage: the backfilled session's tokens.
  std::tie(code, out, err) = Wispen("token-usage --json");
  ASSERT_EQ(code, 0) << err;
  auto report = json::Parse(out);
  ASSERT_TRUE(report.has_value()) << out;
  const json::Value* totals = report->Find("totals");
  ASSERT_NE(totals, nullptr) << out;
  EXPECT_EQ(totals->Find("input_tokens")->text(), "1200") << out;
  EXPECT_EQ(totals->Find("output_tokens")->text(), "300") << out;

  // wispen scan: the credential read is a finding.
  std::tie(code, out, err) = Wispen("scan --json");
  ASSERT_EQ(code, 0) << err;
  EXPECT_TRUE(json::Parse(out).has_value()) << out;

  // wispen endpoint uninstall: the hooks and the collector are gone.
  std::tie(code, out, err) = Wispen("endpoint uninstall");
  ASSERT_EQ(code, 0) << out << err;
  EXPECT_EQ(testutil::ReadFileOrDie(home + "/.claude/settings.json").find("wispen-hooks"),
            std::string::npos);
  EXPECT_FALSE(fs::exists(hook));
}

// A repair without port flags keeps the ports the install was given: the
// runtimes were pointed at them.
TEST_F(CollectorRoadTest, RepairWithoutPortFlagsKeepsTheInstalledPorts) {
  auto [code, out, err] = Wispen("endpoint install " + Ports());
  ASSERT_EQ(code, 0) << out << err;
  std::tie(code, out, err) = Wispen("endpoint repair");
  ASSERT_EQ(code, 0) << out << err;

  const std::string yaml = testutil::ReadFileOrDie(root_ + "/home/.wispen/endpoint/otelcol.yaml");
  for (int port : {grpc_, http_, health_}) {
    EXPECT_NE(yaml.find(fmt::format("127.0.0.1:{}", port)), std::string::npos)
        << port << "\n" << yaml;
  }
  for (const char* fallback : {"127.0.0.1:4317", "127.0.0.1:4318"}) {
    EXPECT_FALSE(NamesAddress(yaml, fallback)) << fallback << "\n" << yaml;
  }
  auto cfg = json::Parse(testutil::ReadFileOrDie(root_ + "/home/.wispen/endpoint/config.json"));
  ASSERT_TRUE(cfg.has_value());
  const json::Value* collector = cfg->Find("collector");
  ASSERT_NE(collector, nullptr);
  EXPECT_EQ(collector->Find("grpc_port")->text(), std::to_string(grpc_));
  EXPECT_EQ(collector->Find("http_port")->text(), std::to_string(http_));
  EXPECT_EQ(collector->Find("health_port")->text(), std::to_string(health_));

  // The repaired collector answers on the installed HTTP port.
  httplib::Client client("127.0.0.1", http_);
  auto posted = client.Post("/v1/logs", R"({"resourceLogs":[]})", "application/json");
  ASSERT_TRUE(posted) << "error " << static_cast<int>(posted.error());
  EXPECT_EQ(posted->status, 200) << posted->body;

  std::tie(code, out, err) = Wispen("endpoint uninstall");
  EXPECT_EQ(code, 0) << out << err;
}

TEST_F(CollectorRoadTest, DryRunNamesABusyPortAndChangesNothing) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(http_));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(fd, 1), 0);
  auto [code, out, err] = Wispen("endpoint install --dry-run " + Ports());
  ::close(fd);
  ASSERT_EQ(code, 0) << err;
  EXPECT_NE(out.find(fmt::format("port_busy 127.0.0.1:{0} (OTLP HTTP port {0} is already in use)",
                                 http_)),
            std::string::npos)
      << out;
  EXPECT_FALSE(fs::exists(root_ + "/home/.wispen/endpoint/config.json"));
}

}  // namespace
}  // namespace wispen::cmd
