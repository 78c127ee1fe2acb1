#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "internal/endpoint/collector/collector.h"
#include "lib/json/value.h"
#include "lib/sys/sys.h"
#include "lib/testutil/ports.h"
#include "lib/testutil/testutil.h"

extern char** environ;

namespace wispen::endpoint::collector {
namespace {

namespace fs = std::filesystem;

// A listener on 127.0.0.1 at a free port. With `http_status` set it answers
// each request with that status after `delay`.
class Listener {
 public:
  explicit Listener(int http_status = 0, std::chrono::milliseconds delay = {})
      : status_(http_status), delay_(delay) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(::listen(fd_, 16), 0);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { Serve(); });
  }
  ~Listener() {
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
    ::close(fd_);
  }
  int port() const { return port_; }
  // The connections taken so far.
  int accepted() const { return accepted_; }

 private:
  void Serve() {
    while (!stop_) {
      int conn = ::accept(fd_, nullptr, nullptr);
      if (conn < 0) return;
      ++accepted_;
      if (!status_) {
        ::close(conn);
        continue;
      }
      char buf[2048];
      std::string req;
      while (req.find("\r\n\r\n") == std::string::npos) {
        ssize_t n = ::read(conn, buf, sizeof buf);
        if (n <= 0) break;
        req.append(buf, static_cast<size_t>(n));
      }
      std::this_thread::sleep_for(delay_);
      std::string reply = "HTTP/1.1 " + std::to_string(status_) +
                          " X\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
      (void)!::write(conn, reply.data(), reply.size());
      ::close(conn);
    }
  }
  int fd_ = -1;
  int port_ = 0;
  int status_;
  std::chrono::milliseconds delay_;
  std::atomic<bool> stop_{false};
  std::atomic<int> accepted_{0};
  std::thread thread_;
};

// A listener on 127.0.0.1 at a free port that takes no connection: those
// made wait in its queue, where Drain counts them.
class QueuedPort {
 public:
  QueuedPort() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(::listen(fd_, 16), 0);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
  }
  ~QueuedPort() { ::close(fd_); }
  int port() const { return port_; }
  // The connections queued since the last call.
  int Drain() {
    int n = 0;
    for (int conn; (conn = ::accept(fd_, nullptr, nullptr)) >= 0; ++n) ::close(conn);
    return n;
  }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// A port nothing listens on (taken from the kernel, then released).
int ClosedPort() {
  Listener l;
  return l.port();
}

class CollectorBinaryTest : public testutil::TempHomeTest {
 protected:
  void SetUp() override {
    TempHomeTest::SetUp();
    SetEnv("PATH", std::nullopt);
  }
  std::string Executable(const std::string& rel) {
    fs::path p = TempDir() / rel;
    testutil::WriteFileOrDie(p, "#!/bin/sh\nexit 0\n");
    fs::permissions(p, fs::perms(0755));
    return p.string();
  }
  // A clock that only the waits' sleep moves.
  std::chrono::system_clock::time_point now_{std::chrono::seconds(1700000000)};
  int sleeps_ = 0;
  testutil::Override<decltype(sys::Now)> clock_{sys::Now, [this] { return now_; }};
  testutil::Override<decltype(sleepFor)> sleep_{sleepFor, [this](std::chrono::milliseconds d) {
                                                  ++sleeps_;
                                                  now_ += d;
                                                }};
  testutil::Override<decltype(binaryCandidates)> candidates_{
      binaryCandidates, [] { return std::vector<std::string>{}; }};
  testutil::Override<decltype(siblingBinary)> sibling_{siblingBinary, [] { return ""; }};
};

TEST_F(CollectorBinaryTest, ValidateExecutable) {
  std::string exe = Executable("ok/wispen-otelcol");
  fs::path plain = TempDir() / "plain";
  testutil::WriteFileOrDie(plain, "x");
  fs::permissions(plain, fs::perms(0644));
  fs::path fifo = TempDir() / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0755), 0);
  fs::path link = TempDir() / "link";
  fs::create_symlink(exe, link);

  struct Case {
    std::string path, want;  // want empty: usable
  };
  const Case cases[] = {
      {exe, ""},
      {link.string(), ""},
      {TempDir().string(), "is a directory"},
      {plain.string(), "is not executable"},
      {fifo.string(), "is not executable"},
      {(TempDir() / "missing").string(),
       "stat " + (TempDir() / "missing").string() + ": No such file or directory"},
  };
  for (const auto& c : cases) {
    auto got = validateExecutable(c.path);
    if (c.want.empty()) {
      EXPECT_TRUE(got) << c.path << ": " << got.error().Message();
    } else {
      ASSERT_FALSE(got) << c.path;
      EXPECT_EQ(got.error().Message(), c.want) << c.path;
    }
  }
}

TEST_F(CollectorBinaryTest, ResolveOrderAndErrors) {
  std::string sibling = Executable("self/wispen-otelcol");
  std::string on_path = Executable("path/wispen-otelcol");
  std::string packaged = Executable("opt/wispen/bin/wispen-otelcol");
  testutil::Override s{siblingBinary, [&] { return sibling; }};
  testutil::Override c{binaryCandidates, [&] { return std::vector<std::string>{packaged}; }};
  SetEnv("PATH", "relative/dir::" + (TempDir() / "path").string());

  // An explicit directory is refused even with a usable sibling.
  auto dir = ResolveBinary(TempDir().string());
  ASSERT_FALSE(dir);
  EXPECT_EQ(dir.error().Message(),
            "collector binary \"" + TempDir().string() + "\" is not usable: is a directory");
  auto explicit_ok = ResolveBinary(on_path);
  ASSERT_TRUE(explicit_ok);
  EXPECT_EQ(*explicit_ok, on_path);

  auto got = ResolveBinary("");
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, sibling);
  fs::remove(sibling);
  got = ResolveBinary("");
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, on_path);
  fs::remove(on_path);
  got = ResolveBinary("");
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, packaged);
  fs::remove(packaged);
  got = ResolveBinary("");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(),
            "Wispen installation is missing the endpoint collector (wispen-otelcol); reinstall "
            "Wispen so wispen-otelcol is installed beside the wispen CLI, or pass --collector "
            "/path/to/wispen-otelcol for development and custom deployments");
  // Discovery falls back from an unusable preferred path.
  std::string again = Executable("path/wispen-otelcol");
  EXPECT_EQ(DiscoverBinary(TempDir().string()), again);
}

TEST_F(CollectorBinaryTest, SiblingGoesThroughTheCellarLink) {
  testutil::Override restore{siblingBinary, defaultSiblingBinary};
  fs::path cellar_bin = TempDir() / "brew" / "Cellar" / "wispen" / "1.0" / "bin";
  testutil::Override self{executablePath, [&] { return (cellar_bin / "wispen").string(); }};
  EXPECT_EQ(siblingBinary(), (cellar_bin / "wispen-otelcol").string());
  Executable("brew/bin/wispen-otelcol");
  EXPECT_EQ(siblingBinary(), (TempDir() / "brew" / "bin" / "wispen-otelcol").string());

  testutil::Override unknown{executablePath, [] { return std::string(); }};
  EXPECT_EQ(siblingBinary(), "");
  testutil::Override all{binaryCandidates, defaultBinaryCandidates};
  EXPECT_EQ(binaryCandidates(), packagedBinaryPaths());
  EXPECT_EQ(packagedBinaryPaths(), (std::vector<std::string>{"/opt/wispen/bin/wispen-otelcol",
                                                             "/usr/local/wispen/bin/wispen-otelcol"}));
}

TEST_F(CollectorBinaryTest, WindowsPackagedPaths) {
  struct Case {
    const char* name;
    std::string w6432, files;
    std::vector<std::string> want;
  };
  const std::string exe = "\\Wispen\\bin\\wispen-otelcol.exe";
  const Case cases[] = {
      {"both, same folder", "C:\\Program Files", "C:\\Program Files",
       {"C:\\Program Files" + exe}},
      {"both, different", "D:\\Apps", "C:\\Program Files (x86)",
       {"D:\\Apps" + exe, "C:\\Program Files (x86)" + exe}},
      {"only ProgramFiles", "", "E:\\PF", {"E:\\PF" + exe}},
      {"neither", "", "", {"C:\\Program Files" + exe}},
  };
  for (const auto& c : cases) {
    auto got = windowsPackagedBinaryPaths([&](const char* name) {
      return std::string(name) == "ProgramW6432" ? c.w6432 : c.files;
    });
    EXPECT_EQ(got, c.want) << c.name;
  }
}

runtimelog::config::Config PortsConfig(int grpc, int http, int health) {
  runtimelog::config::Config cfg = runtimelog::config::Default(true, "/tmp/unused.jsonl");
  cfg.collector.grpc_port = grpc;
  cfg.collector.http_port = http;
  cfg.collector.health_port = health;
  return cfg;
}

TEST_F(CollectorBinaryTest, StatusAndReadiness) {
  // The fresh configuration names the default ports: probed in a network of
  // the test's own, they answer only as the test arranges.
  if (auto own = testutil::EnterOwnNetwork(); !own) {
    GTEST_SKIP() << "needs a network namespace of its own: " << own.error().Message();
  }

  std::string exe = Executable("bin/wispen-otelcol");
  Listener grpc;
  Listener health204(204);
  Listener health503(503);
  Listener health_slow(200, std::chrono::milliseconds(800));
  Listener health200(200);
  const int closed = ClosedPort();

  struct Case {
    const char* name;
    std::string binary;
    int grpc, http, health;
    bool ready;
    std::string message;
  };
  const Case cases[] = {
      {"grpc only, health 204", exe, grpc.port(), closed, health204.port(), false, ""},
      {"health 503", exe, grpc.port(), grpc.port(), health503.port(), false,
       "Collector health check on 127.0.0.1:" + std::to_string(health503.port()) +
           " is not ready"},
      {"health too slow", exe, grpc.port(), grpc.port(), health_slow.port(), false,
       "Collector health check on 127.0.0.1:" + std::to_string(health_slow.port()) +
           " is not ready"},
      {"no ports", exe, closed, closed, health200.port(), false,
       "Collector ports are not listening"},
      // Readiness looks at the ports only; the missing program is still named.
      {"no binary", (TempDir() / "none").string(), grpc.port(), grpc.port(), health200.port(),
       true, "OpenTelemetry Collector binary was not found on PATH"},
      {"all ready", exe, grpc.port(), grpc.port(), health200.port(), true, ""},
  };
  for (const auto& c : cases) {
    auto cfg = PortsConfig(c.grpc, c.http, c.health);
    cfg.collector.binary_path = c.binary;
    Status st = CheckStatus(cfg);
    EXPECT_EQ(st.GRPCReady && st.HTTPReady && st.HealthReady, c.ready) << c.name;
    EXPECT_EQ(st.Message, c.message) << c.name;
    sleeps_ = 0;
    auto waited = WaitUntilReady(std::chrono::milliseconds(500), cfg);
    if (c.ready) {
      EXPECT_TRUE(waited) << c.name;
      EXPECT_EQ(sleeps_, 0) << c.name;
    } else {
      ASSERT_FALSE(waited) << c.name;
      EXPECT_EQ(waited.error().Message(),
                c.message.empty() ? "collector did not become ready before timeout" : c.message)
          << c.name;
      // Checks at 0, 250 and 500 ms.
      EXPECT_EQ(sleeps_, 2) << c.name;
    }
  }

  // A health port of 0 is probed and reported as 13133; the record's JSON.
  auto cfg = PortsConfig(closed, closed, 0);
  cfg.collector.binary_path = exe;
  cfg.collector.config_path = "/etc/x.yaml";
  Status st = CheckStatus(cfg);
  EXPECT_EQ(st.HealthPort, 13133);
  EXPECT_EQ(EncodeStatus(st),
            "{\"binary_path\":\"" + exe +
                "\",\"config_path\":\"/etc/x.yaml\",\"grpc_port\":" + std::to_string(closed) +
                ",\"http_port\":" + std::to_string(closed) +
                ",\"health_port\":13133,\"grpc_ready\":false,\"http_ready\":false,"
                "\"health_ready\":false,\"message\":\"Collector ports are not listening\"}");
}

// In a probe scope each port set is probed once and its answer reused, the
// configuration's own path kept; outside one every check probes again.
TEST_F(CollectorBinaryTest, ProbeScopeProbesEachPortOnce) {
  const std::string exe = Executable("bin/wispen-otelcol");
  QueuedPort grpc, http;
  Listener health(200);
  auto cfg = PortsConfig(grpc.port(), http.port(), health.port());
  cfg.collector.binary_path = exe;
  cfg.collector.config_path = "/etc/a.yaml";
  auto other = PortsConfig(ClosedPort(), http.port(), health.port());
  other.collector.binary_path = exe;
  {
    StatusProbeScope probes;
    const Status first = CheckStatus(cfg);
    EXPECT_TRUE(first.GRPCReady && first.HTTPReady && first.HealthReady) << first.Message;
    cfg.collector.config_path = "/etc/b.yaml";
    const Status again = CheckStatus(cfg);
    EXPECT_EQ(again.ConfigPath, "/etc/b.yaml");
    Status same_but_path = again;
    same_but_path.ConfigPath = first.ConfigPath;
    EXPECT_EQ(EncodeStatus(same_but_path), EncodeStatus(first));
    EXPECT_EQ(grpc.Drain(), 1);
    EXPECT_EQ(http.Drain(), 1);
    EXPECT_EQ(health.accepted(), 2);  // the connect, then the GET
    // Another thread probes as with no scope, and so does a second scope.
    std::thread([&] { CheckStatus(cfg); }).join();
    EXPECT_EQ(grpc.Drain(), 1);
    std::thread([&] {
      StatusProbeScope own;
      CheckStatus(cfg);
    }).join();
    EXPECT_EQ(grpc.Drain(), 1);
    EXPECT_EQ(health.accepted(), 6);
    // Other ports are checked on their own.
    const Status closed_grpc = CheckStatus(other);
    EXPECT_FALSE(closed_grpc.GRPCReady);
    EXPECT_TRUE(closed_grpc.HTTPReady);
    EXPECT_EQ(http.Drain(), 3);
    EXPECT_EQ(health.accepted(), 8);
  }
  CheckStatus(cfg);
  CheckStatus(cfg);
  EXPECT_EQ(grpc.Drain(), 2);
  EXPECT_EQ(http.Drain(), 2);
  EXPECT_EQ(health.accepted(), 12);
}

// With no collector running, the status asks the sockets alone: the HTTP
// client and the thirty libraries under it are not loaded for a health
// check that nothing answers. Checked in a process of its own, which has
// loaded nothing before.
TEST_F(CollectorBinaryTest, StatusWithNothingListeningLoadsNoHTTPClient) {
  // A fresh run of the test program, not a fork of one that ran other tests.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const int closed = ClosedPort();
  auto cfg = PortsConfig(closed, closed, ClosedPort());
  cfg.collector.binary_path = Executable("bin/wispen-otelcol");
  EXPECT_EXIT(
      {
        Status st = CheckStatus(cfg);
        auto maps = sys::ReadFile("/proc/self/maps");
        const bool curl = maps && maps->find("libcurl") != std::string::npos;
        std::_Exit(!st.HealthReady && !curl ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST_F(CollectorBinaryTest, WaitForPorts) {
  Listener a, b, c;
  const int free1 = ClosedPort(), free2 = ClosedPort(), free3 = ClosedPort();
  const std::string health_msg =
      " is already in use (another Wispen collector, such as a system-mode install, may hold "
      "it; choose another with --health-port)";
  struct Case {
    const char* name;
    int grpc, http, health;
    std::string want;  // empty: success
  };
  const Case cases[] = {
      {"all free", free1, free2, free3, ""},
      {"health busy", free1, free2, c.port(),
       "collector health-check port " + std::to_string(c.port()) + health_msg},
      {"grpc busy", a.port(), free2, free3,
       "OTLP gRPC port " + std::to_string(a.port()) + " is already in use"},
      {"http busy", free1, b.port(), free3,
       "OTLP HTTP port " + std::to_string(b.port()) + " is already in use"},
      {"all busy", a.port(), b.port(), c.port(),
       "OTLP gRPC port " + std::to_string(a.port()) + " and HTTP port " +
           std::to_string(b.port()) + " are already in use; collector health-check port " +
           std::to_string(c.port()) + health_msg},
  };
  for (const auto& cs : cases) {
    auto got = WaitForPortsAvailable(cs.grpc, cs.http, cs.health, std::chrono::milliseconds(500));
    if (cs.want.empty()) {
      EXPECT_TRUE(got) << cs.name << ": " << got.error().Message();
    } else {
      ASSERT_FALSE(got) << cs.name;
      EXPECT_EQ(got.error().Message(), cs.want) << cs.name;
    }
  }
}

TEST_F(CollectorBinaryTest, BusyPortsNameEachPortItsHolderAndItsFlag) {
  Listener a, b, c;
  const int free1 = ClosedPort(), free2 = ClosedPort(), free3 = ClosedPort();
  auto comm = sys::ReadFile("/proc/self/comm");
  ASSERT_TRUE(comm);
  const std::string self = fmt::format("{} (pid {})", sys::TrimSpace(*comm), ::getpid());
  EXPECT_EQ(PortHolder(a.port()), self);
  EXPECT_EQ(PortHolder(free1), "");
  EXPECT_EQ(PortHolder(0), "");
  EXPECT_EQ(BusyPorts(free1, free2, free3), "");
  EXPECT_EQ(BusyPorts(a.port(), b.port(), c.port()),
            fmt::format("OTLP gRPC port {} is in use by {}; choose another with --otlp-grpc-port; "
                        "OTLP HTTP port {} is in use by {}; choose another with --otlp-http-port; "
                        "collector health-check port {} is in use by {}; choose another with "
                        "--health-port",
                        a.port(), self, b.port(), self, c.port(), self));
  if (::geteuid() != 0) return;
  // An ordinary user cannot see which process of another account holds a
  // port: the port and its flag are still named.
  int out[2];
  ASSERT_EQ(::pipe(out), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The child holds copies of the listeners: it lets them go, so that
    // only the parent, of another account, holds the port.
    for (int fd = 3; fd < 1024; ++fd) {
      if (fd != out[1]) ::close(fd);
    }
    if (::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0) _exit(2);
    const std::string got = BusyPorts(a.port(), free2, free3);
    (void)!::write(out[1], got.data(), got.size());
    _exit(0);
  }
  ::close(out[1]);
  std::string got;
  char buf[512];
  for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;) got.append(buf, static_cast<size_t>(n));
  ::close(out[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(got, fmt::format("OTLP gRPC port {} is in use; choose another with --otlp-grpc-port",
                             a.port()));
}

TEST_F(CollectorBinaryTest, LogErrorSince) {
  fs::path big = TempDir() / "big.log";
  std::string big_last;
  {
    // 200000 bytes: error lines up to 70000 bytes before the end, then plain
    // lines only, so a read beyond the last 65536 bytes would find an error.
    std::string text;
    int n = 0;
    while (text.size() < 200000 - 70000) text += "fatal early " + std::to_string(n++) + "\n";
    while (text.size() < 200000 - 100) text += "plain line inside the window\n";
    big_last = std::string(200000 - text.size() - 1, 'z');
    text += big_last + "\n";
    ASSERT_EQ(text.size(), 200000u);
    testutil::WriteFileOrDie(big, text);
  }
  fs::path small = TempDir() / "small.log";
  testutil::WriteFileOrDie(small, "first error: one\n  \nError: failed to bind\nshutting down\n\n");
  fs::path plain = TempDir() / "plain.log";
  testutil::WriteFileOrDie(plain, "starting\n  ready  \n");
  fs::path long_line = TempDir() / "long.log";
  std::string line500;
  for (int i = 0; i < 500; ++i) line500 += (i % 2 ? "é" : "e");
  testutil::WriteFileOrDie(long_line, line500 + "\n");

  struct Case {
    const char* name;
    std::string path;
    int64_t offset;
    std::string want;
  };
  std::string cut;
  for (int i = 0; i < 400; ++i) cut += (i % 2 ? "é" : "e");
  const Case cases[] = {
      {"window of the last 65536 bytes", big.string(), 10, big_last},
      {"failure beats a later plain line", small.string(), 0, "Error: failed to bind"},
      {"offset past the end counts as 0", small.string(), 300000, "Error: failed to bind"},
      {"negative offset", small.string(), -5, "Error: failed to bind"},
      {"offset skips the failure", small.string(), 40, "shutting down"},
      {"no error word", plain.string(), 0, "ready"},
      {"long line cut by characters", long_line.string(), 0, cut + "..."},
      {"missing file", (TempDir() / "none").string(), 0, ""},
      {"empty path", "", 0, ""},
      {"a directory", TempDir().string(), 0, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(LogErrorSince(c.path, c.offset), c.want) << c.name;
  EXPECT_EQ(LogSize(big.string()), 200000);
  EXPECT_EQ(LogSize(""), 0);
  EXPECT_EQ(LogSize((TempDir() / "none").string()), 0);
}

// The stand-in collector started on a rendered configuration, as a service
// would start it, with its output in a log.
TEST_F(CollectorBinaryTest, FakeCollectorServesTheRenderedPorts) {
  testutil::Override real_sleep{sleepFor, [this](std::chrono::milliseconds d) {
                                  std::this_thread::sleep_for(d);
                                  now_ += d;
                                }};
  int ports[3];
  {
    Listener a, b, c;
    ports[0] = a.port();
    ports[1] = b.port();
    ports[2] = c.port();
  }
  const std::string fake = WISPEN_FAKE_OTELCOL;
  struct Case {
    const char* name;
    const char* health;
    const char* fail;
    bool ready;
    std::string log_line;
  };
  const std::string not_ready =
      "Collector health check on 127.0.0.1:" + std::to_string(ports[2]) + " is not ready";
  const Case cases[] = {
      {"healthy", "ok", "", true, ""},
      {"health disabled", "disabled", "", false, "error: health disabled"},
      {"health 503", "503", "", false, ""},
      {"start failure", "ok", "Error: failed to start: bad flag", false,
       "Error: failed to start: bad flag"},
  };
  for (const auto& c : cases) {
    auto cfg = PortsConfig(ports[0], ports[1], ports[2]);
    cfg.collector.binary_path = fake;
    cfg.collector.config_path = (TempDir() / "otelcol.yaml").string();
    testutil::WriteFileOrDie(cfg.collector.config_path, renderConfig({}, cfg));
    SetEnv("FAKE_OTELCOL_HEALTH", c.health);
    SetEnv("FAKE_OTELCOL_FAIL", c.fail);
    const std::string log = (TempDir() / "collector.log").string();
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    std::string a0 = fake, a1 = "--config", a2 = cfg.collector.config_path;
    char* argv[] = {a0.data(), a1.data(), a2.data(), nullptr};
    pid_t pid = -1;
    ASSERT_EQ(::posix_spawn(&pid, fake.c_str(), &fa, nullptr, argv, environ), 0);
    posix_spawn_file_actions_destroy(&fa);

    auto waited = WaitUntilReady(std::chrono::milliseconds(c.ready ? 5000 : 1000), cfg);
    ::kill(pid, SIGTERM);
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (c.ready) {
      EXPECT_TRUE(waited) << c.name << ": " << waited.error().Message();
    } else {
      EXPECT_FALSE(waited) << c.name;
    }
    if (!c.log_line.empty()) {
      EXPECT_EQ(LogErrorSince(log, 0), c.log_line) << c.name;
    }
    if (std::string(c.health) != "ok" && !c.ready) {
      EXPECT_EQ(waited ? "" : waited.error().Message(), not_ready) << c.name;
    }
  }
}

}  // namespace
}  // namespace wispen::endpoint::collector
