#include "internal/endpoint/lifecycle/install.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "internal/endpoint/collector/collector.h"
#include "internal/endpoint/lifecycle/jobs.h"
#include "internal/endpoint/lifecycle/lifecycle_row.h"
#include "internal/endpoint/lifecycle/manifest.h"
#include "internal/endpoint/service/service_support_test.h"
#include "lib/json/value.h"
#include "lib/sys/sys.h"
#include "lib/testutil/testutil.h"

namespace wispen::endpoint::lifecycle {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::system_clock;

uint32_t ModeBits(const fs::path& p) {
  struct stat st {};
  if (::lstat(p.c_str(), &st) != 0) return 0;
  return st.st_mode & 0777;
}

// A listener on 127.0.0.1; port 0 picks a free one. Closed on destruction.
class Listener {
 public:
  explicit Listener(int port = 0) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(fd_, 4) != 0) {
      ADD_FAILURE() << "listen on " << port;
    }
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
  }
  ~Listener() { ::close(fd_); }
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// Three distinct ports that were free a moment ago.
std::vector<int64_t> FreePorts() {
  Listener a, b, c;
  return {a.port(), b.port(), c.port()};
}

// The last line of a file.
std::string LastLine(const fs::path& path) {
  std::string all = testutil::ReadFileOrDie(path);
  while (!all.empty() && all.back() == '\n') all.pop_back();
  size_t nl = all.rfind('\n');
  return nl == std::string::npos ? all : all.substr(nl + 1);
}

class InstallTest : public testutil::TempHomeTest {
 protected:
  void SetUp() override {
    TempHomeTest::SetUp();
    ports_ = FreePorts();
    now_ = Clock::time_point(std::chrono::seconds(1797422400));  // 2026-12-16T12:00:00Z
    // The waits poll on a clock of their own: each pause is short in real
    // time and a quarter second on the test's clock.
    clock_.emplace(sys::Now, [this] { return now_; });
    sleep_.emplace(collector::sleepFor, [this](std::chrono::milliseconds d) {
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
      now_ += d;
    });
    forwarder_.emplace(reconcileManagedForwarder,
                       [this](bool, const std::string&, bool start, bool) {
                         forwarder_calls_.push_back(start ? "start" : "no-start");
                         return morvellan::ReconcileOutcome{};
                       });
  }
  void TearDown() override {
    // Stop whatever collector a test started.
    for (bool user : {true, false}) (void)service::Manager{user, "none"}.Unload();
    forwarder_.reset();
    sleep_.reset();
    clock_.reset();
    TempHomeTest::TearDown();
  }

  EndpointInstallOptions Options(bool start = false) const {
    EndpointInstallOptions o;
    o.UserMode = true;
    o.Harnesses = std::vector<std::string>{};
    o.GRPCPort = ports_[0];
    o.HTTPPort = ports_[1];
    o.HealthPort = ports_[2];
    o.CollectorPath = WISPEN_FAKE_OTELCOL;
    o.ServiceKind = "none";
    o.Start = start;
    return o;
  }

  std::vector<int64_t> ports_;
  Clock::time_point now_;
  std::optional<testutil::Override<sys::Clock>> clock_;
  std::optional<testutil::Override<std::function<void(std::chrono::milliseconds)>>> sleep_;
  std::optional<testutil::Override<decltype(reconcileManagedForwarder)>> forwarder_;
  std::vector<std::string> forwarder_calls_;
};

TEST_F(InstallTest, BuildConfigPortsAndCarriedChoices) {
  struct Ports {
    int64_t grpc, http, health, want;
  };
  for (const auto& p : std::vector<Ports>{{0, 0, 0, 13133},
                                          {13133, 4318, 0, 4319},
                                          {0, 65535, 0, 65534},
                                          {0, 0, 9999, 9999},
                                          {0, 0, -3, -3}}) {
    EndpointInstallOptions o;
    o.GRPCPort = p.grpc;
    o.HTTPPort = p.http;
    o.HealthPort = p.health;
    EXPECT_EQ(buildConfig(o).collector.health_port, p.want) << p.grpc << " " << p.http;
  }

  // A stored install: its Splunk destination is dropped, its OTLP forward,
  // session-sync choice and auto-update mode are kept, and a dashboard value
  // that does not parse reads as disabled.
  runtimelog::config::Config stored = runtimelog::config::Default(true, "/l.jsonl");
  stored.session_sync = runtimelog::config::SessionSync{true};
  stored.destinations.emplace();
  stored.destinations->splunk_hec = runtimelog::config::HECDestination{};
  stored.destinations->splunk_hec->enabled = true;
  stored.destinations->splunk_hec->endpoint = "https://hec.example.test:8088";
  stored.destinations->splunk_hec->token = "tok";
  stored.destinations->otlp_forward = runtimelog::config::OTLPForward{};
  stored.destinations->otlp_forward->endpoint = "https://otlp.example.test:4317";
  stored.auto_update = runtimelog::config::AutoUpdate{"notify"};
  ASSERT_TRUE(runtimelog::config::Save(stored));
  auto raw = testutil::ReadFileOrDie(runtimelog::config::ConfigPath(true));
  raw.insert(raw.rfind('}'), ",\n  \"dashboard\": \"sometimes\"");
  testutil::WriteFileOrDie(runtimelog::config::ConfigPath(true), raw);

  runtimelog::config::Config cfg = buildConfig(EndpointInstallOptions{});
  ASSERT_TRUE(cfg.destinations);
  EXPECT_FALSE(cfg.destinations->splunk_hec);
  ASSERT_TRUE(cfg.destinations->otlp_forward);
  EXPECT_EQ(cfg.destinations->otlp_forward->endpoint, "https://otlp.example.test:4317");
  ASSERT_TRUE(cfg.session_sync);
  EXPECT_TRUE(cfg.session_sync->enabled);
  ASSERT_TRUE(cfg.auto_update);
  EXPECT_EQ(cfg.auto_update->mode, "notify");
  EXPECT_EQ(cfg.dashboard, "disabled");
  EXPECT_EQ(cfg.harnesses, (std::vector<std::string>{"claude", "codex"}));

  // Options win: the sync off, an empty harness list, no forward.
  EndpointInstallOptions o;
  o.SessionSync = false;
  o.Harnesses = std::vector<std::string>{};
  o.OTLPForward = runtimelog::config::OTLPForward{};
  cfg = buildConfig(o);
  EXPECT_FALSE(cfg.session_sync->enabled);
  EXPECT_TRUE(cfg.harnesses.empty());
  EXPECT_FALSE(cfg.destinations->otlp_forward);
}

TEST_F(InstallTest, ConfigureHarnessesStopsAtTheFirstRefusal) {
  struct Case {
    std::vector<std::string> names;
    size_t files;
    std::string error;
  };
  const std::string http = std::to_string(ports_[1]);
  const std::vector<Case> cases = {
      {{"claude", "cline"},
       1,
       "Cline telemetry is installed with `wispen endpoint hooks install --harness cline`, not "
       "endpoint install"},
      {{"", "Claude"}, 0, "unsupported harness \"Claude\""},
      {{"github_copilot"},
       0,
       "Copilot CLI telemetry is MDM-managed; set COPILOT_OTEL_ENABLED=true and "
       "OTEL_EXPORTER_OTLP_ENDPOINT=http://127.0.0.1:" +
           http + " in the Copilot CLI launch environment instead of using --harness github_copilot"},
      {{"factory"},
       0,
       "Factory Droid telemetry is MDM-managed; set OTEL_TELEMETRY_ENDPOINT=http://127.0.0.1:" +
           http + " in the Droid launch environment instead of using --harness factory"},
      {{"openclaw"},
       0,
       "OpenClaw agent telemetry is installed with `wispen endpoint hooks install --harness "
       "openclaw`, and its gateway OTLP export is set up with `wispen endpoint integrations "
       "openclaw print-config`, not endpoint install"},
      {{"claude_code", "claude"}, 2, ""},
  };
  for (const auto& c : cases) {
    runtimelog::config::Config cfg = buildConfig(Options());
    cfg.harnesses = c.names;
    ConfiguredHarnesses got = configureHarnesses(cfg);
    std::vector<std::string> want(c.files, (Home() / ".claude" / "settings.json").string());
    EXPECT_EQ(got.files, want);
    if (c.error.empty()) {
      EXPECT_TRUE(got.status) << got.status.error().Message();
    } else {
      ASSERT_FALSE(got.status);
      EXPECT_EQ(got.status.error().Message(), c.error);
    }
  }
  EXPECT_NE(testutil::ReadFileOrDie(Home() / ".claude" / "settings.json")
                .find("http://127.0.0.1:" + std::to_string(ports_[0])),
            std::string::npos);
}

// What endpoint install does with each runtime named by its id: writes the
// telemetry settings of the four it configures, sends those whose telemetry
// is their hooks' to the hook install, gives a descriptor's refusal, and
// calls every other runtime unsupported.
TEST_F(InstallTest, ConfigureHarnessesAnswersEveryRuntime) {
  using R = runtimes::catalog::Runtime;
  const std::map<R, std::string> want = {
      {R::kClaudeCode, "configured"}, {R::kCodexCli, "configured"},
      {R::kGeminiCli, "configured"},  {R::kVSCode, "configured"},
      {R::kPi, "hooks"},              {R::kOhMyPi, "hooks"},
      {R::kKiloCode, "hooks"},        {R::kQwenCode, "hooks"},
      {R::kCline, "hooks"},           {R::kOpenCode, "hooks"},
      {R::kPrimeAgent, "hooks"},      {R::kCopilotCli, "refused"},
      {R::kFactory, "refused"},       {R::kOpenClaw, "refused"},
  };
  runtimes::catalog::ForEach([&](const runtimes::catalog::Descriptor& d) {
    SCOPED_TRACE(d.id);
    runtimelog::config::Config cfg = buildConfig(Options());
    cfg.harnesses = {std::string(d.id)};
    ConfiguredHarnesses got = configureHarnesses(cfg);
    std::string kind;
    if (got.status) {
      kind = "configured";
      EXPECT_EQ(got.files.size(), 1u);
    } else if (got.status.error().Message() ==
               fmt::format("{} telemetry is installed with `wispen endpoint hooks install "
                           "--harness {}`, not endpoint install",
                           d.display_name, d.hook_target)) {
      kind = "hooks";
    } else if (got.status.error().Message() == "unsupported harness \"" + std::string(d.id) + "\"") {
      kind = "unsupported";
    } else {
      kind = "refused";
      EXPECT_FALSE(d.install_refusal.empty()) << got.status.error().Message();
    }
    auto it = want.find(d.runtime);
    EXPECT_EQ(kind, it == want.end() ? "unsupported" : it->second);
  });
}

// The table has a row exactly for the runtimes whose descriptor asks for one,
// and each row has something of its own.
TEST(LifecycleRows, FollowTheDescriptors) {
  runtimes::catalog::ForEach([](const runtimes::catalog::Descriptor& d) {
    SCOPED_TRACE(d.id);
    const LifecycleRow* row = LifecycleRowOf(d.runtime);
    ASSERT_EQ(row != nullptr, d.lifecycle);
    if (row) {
      EXPECT_TRUE(row->configure || row->hooks_only || row->job_config_dir);
    }
  });
}

TEST_F(InstallTest, RefusalsWriteNothing) {
  const fs::path dir = TempDir() / "a-dir";
  fs::create_directories(dir);
  struct Case {
    std::string name;
    std::function<void(EndpointInstallOptions&)> edit;
    std::string want;  // the whole message, or its start when `prefix`
    bool prefix = false;
  };
  std::optional<Listener> busy;
  const std::vector<Case> cases = {
      {"restricted log in user mode, with a dashboard too",
       [](EndpointInstallOptions& o) {
         o.LogAccess = "restricted";
         o.Dashboard = "disabled";
       },
       "--log-access restricted applies to a system install; a user-mode log is already private "
       "to its user"},
      {"dashboard in user mode", [](EndpointInstallOptions& o) { o.Dashboard = "Disabled"; },
       "--dashboard disabled applies to a system install (--system); it is the administrator's "
       "switch for every account"},
      {"collector is a directory",
       [&](EndpointInstallOptions& o) { o.CollectorPath = dir.string(); },
       "collector binary \"" + dir.string() + "\" is not usable: is a directory"},
      {"no collector anywhere", [](EndpointInstallOptions& o) { o.CollectorPath.clear(); },
       "Wispen installation is missing the endpoint collector (wispen-otelcol); reinstall Wispen "
       "so wispen-otelcol is installed beside the wispen CLI, or pass --collector "
       "/path/to/wispen-otelcol for development and custom deployments"},
      {"collector without batch",
       [this](EndpointInstallOptions&) { SetEnv("FAKE_OTELCOL_DROP", "batch"); },
       "collector " + std::string(WISPEN_FAKE_OTELCOL) +
           " is older than this wispen CLI: it has no \"batch\" processor",
       true},
      {"gRPC port held by another program",
       [&](EndpointInstallOptions& o) {
         busy.emplace();
         o.GRPCPort = busy->port();
         o.Start = true;
       },
       // This test program holds it.
       "OTLP gRPC port {grpc} is in use by {self}; choose another with --otlp-grpc-port"},
      {"system install without privileges, before any port test",
       [&](EndpointInstallOptions& o) {
         busy.emplace();
         o.GRPCPort = busy->port();
         o.Start = true;
         o.UserMode = false;
       },
       "system install needs elevated privileges; run this as root (for example with sudo), or "
       "omit --system for the default user install"},
  };
  testutil::Override sibling{collector::siblingBinary, [] { return std::string(); }};
  testutil::Override look{collector::lookPath, [](std::string_view) { return std::string(); }};
  testutil::Override cands{collector::binaryCandidates, [] { return std::vector<std::string>{}; }};
  testutil::Override priv{systemPrivileges, [] { return false; }};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetEnv("FAKE_OTELCOL_DROP", std::nullopt);
    busy.reset();
    EndpointInstallOptions o = Options();
    c.edit(o);
    const auto before = now_;
    auto got = Install(o);
    ASSERT_FALSE(got);
    std::string want = c.want;
    if (auto at = want.find("{grpc}"); at != std::string::npos) {
      want.replace(at, 6, std::to_string(o.GRPCPort));
      auto comm = sys::ReadFile("/proc/self/comm");
      ASSERT_TRUE(comm);
      want.replace(want.find("{self}"), 6,
                   fmt::format("{} (pid {})", sys::TrimSpace(*comm), ::getpid()));
      EXPECT_EQ(now_ - before, std::chrono::seconds(0))
          << "without our own collector service, a busy port fails at once";
    }
    if (c.prefix) {
      EXPECT_TRUE(got.error().Message().starts_with(want)) << got.error().Message();
    } else {
      EXPECT_EQ(got.error().Message(), want);
    }
    EXPECT_FALSE(fs::exists(UserBaseDir()));
    EXPECT_FALSE(fs::exists(ProgramData() / "Wispen"));
  }
}

TEST_F(InstallTest, PreflightPortRules) {
  runtimelog::config::Config cfg = buildConfig(Options());
  {
    Listener a(static_cast<int>(ports_[0])), b(static_cast<int>(ports_[1])),
        c(static_cast<int>(ports_[2]));
    EXPECT_TRUE(preflight(false, "none", cfg)) << "no start: no port checks";
  }
  // This endpoint's own collector holds all three ports: it passes.
  ASSERT_TRUE(Install(Options(true)));
  const auto before = now_;
  auto again = preflight(true, "none", cfg);
  EXPECT_TRUE(again) << again.error().Message();
  EXPECT_LT(now_ - before, std::chrono::seconds(1)) << "no wait for its own ports";
  EXPECT_TRUE(existingCollectorReady(cfg));
  // A re-install on a new health port still finds the old one answering.
  EndpointInstallOptions moved = Options(true);
  moved.HealthPort = FreePorts()[0];
  EXPECT_TRUE(existingCollectorReady(buildConfig(moved)));
}

TEST_F(InstallTest, UserInstallWithoutStart) {
  struct Case {
    std::string name;
    std::function<void(EndpointInstallOptions&)> edit;
    std::string type, mode;
    bool headers_file;
  };
  const std::vector<Case> cases = {
      {"local only", [](EndpointInstallOptions&) {}, "local_jsonl", "file", false},
      {"every destination",
       [](EndpointInstallOptions& o) {
         runtimelog::config::HECDestination hec;
         hec.enabled = true;
         hec.endpoint = "https://hec.example.test:8088";
         hec.token = "splunk-token";
         o.SplunkHEC = hec;
         hec.token = "falcon-token";
         hec.endpoint = "https://falcon.example.test:443";
         o.FalconHEC = hec;
         runtimelog::config::OTLPForward fwd;
         fwd.endpoint = "https://otlp.example.test:4317";
         fwd.headers = {{"authorization", "Bearer x"}};
         fwd.header_names = {"authorization"};
         o.OTLPForward = fwd;
       },
       "local_jsonl,splunk_hec,falcon_hec,otlp_forward", "file,hec,hec,otlp", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::error_code ec;
    fs::remove_all(Home() / ".wispen", ec);
    forwarder_calls_.clear();
    EndpointInstallOptions o = Options();
    c.edit(o);
    auto got = Install(o);
    ASSERT_TRUE(got) << got.error().Message();
    const fs::path base = UserBaseDir();
    EXPECT_EQ(got->ConfigPath, (base / "config.json").string());
    EXPECT_EQ(got->CollectorConfigPath, (base / "otelcol.yaml").string());
    EXPECT_EQ(got->UnitPath, service::SupervisedPIDFile(true).string());
    EXPECT_EQ(got->ManifestPath, (base / "install-manifest.json").string());
    EXPECT_EQ(got->LogPath, (base / "logs" / "runtime.jsonl").string());
    EXPECT_EQ(got->LogAccess, "");
    EXPECT_FALSE(got->ManagedForwarder);
    EXPECT_FALSE(got->SentinelForwarder);
    EXPECT_FALSE(got->Netd);
    EXPECT_TRUE(forwarder_calls_.empty());
    EXPECT_FALSE(got->Linger.Applicable || got->Linger.Enabled);
    EXPECT_EQ(got->InventoryJobProblem,
              service::InventoryManager(true, "none").UnsupportedReason());
    EXPECT_EQ(ModeBits(base / "otelcol.yaml"), c.headers_file ? 0600u : 0644u);
    EXPECT_EQ(ModeBits(base / "install-manifest.json"), 0600u);
    EXPECT_FALSE((service::Manager{true, "none"}.Status().Running));

    std::string manifest = testutil::ReadFileOrDie(base / "install-manifest.json");
    EXPECT_TRUE(manifest.starts_with("{\n  \"created_at\": \"2026-12-16T")) << manifest;
    auto doc = json::Parse(manifest);
    ASSERT_TRUE(doc);
    std::vector<std::string> keys;
    for (const auto& m : doc->members()) keys.push_back(m.key);
    EXPECT_EQ(keys, (std::vector<std::string>{"created_at", "user_mode", "files", "service_label",
                                              "log_path"}));
    std::vector<std::string> files;
    for (const auto& f : doc->Find("files")->items()) files.push_back(f.text());
    std::vector<std::string> want_files{got->CollectorConfigPath, got->UnitPath, got->ConfigPath};
    if (c.headers_file) want_files.push_back(runtimelog::config::OTLPForwardSecretsPath(true).string());
    EXPECT_EQ(files, want_files);
    EXPECT_EQ(doc->Find("service_label")->text(), "wispen-collector-user");

    auto event = json::Parse(LastLine(got->LogPath));
    ASSERT_TRUE(event);
    ASSERT_NE(event->Find("event"), nullptr);
    EXPECT_EQ(event->Find("event")->Find("action")->text(), "telemetry.enabled");
    EXPECT_EQ(event->Find("event")->Find("category")->text(), "telemetry");
    EXPECT_EQ(event->Find("harness")->Find("name")->text(), "endpoint");
    EXPECT_EQ(event->Find("endpoint")->Find("agent_version")->text(), WISPEN_TEST_VERSION);
    EXPECT_EQ(event->Find("message")->text(), "Wispen endpoint local telemetry configured");
    const json::Value* dest = event->Find("destination");
    ASSERT_NE(dest, nullptr);
    EXPECT_EQ(dest->Find("type")->text(), c.type);
    EXPECT_EQ(dest->Find("mode")->text(), c.mode);
    EXPECT_EQ(dest->Find("status")->text(), "configured");
  }
}

TEST_F(InstallTest, NeighbourFailuresOnlyWarn) {
  struct FailingJob : service::InventoryManager {
    FailingJob() : InventoryManager(true, "none") {}
    bool Supported() const override { return true; }
    Result<std::string> WriteUnit(const std::string&, const std::string&) const override {
      return errors::New("disk full");
    }
  };
  testutil::Override inv{inventoryJobFactory, [](bool, const service::Kind&) -> JobPtr {
                           return std::make_unique<FailingJob>();
                         }};
  testutil::Override sync{sessionSyncJobFactory, [](bool, const service::Kind&) -> JobPtr {
                            return std::make_unique<FailingJob>();
                          }};
  testutil::Override rules{ensureRuleStore,
                           [](bool) -> Status { return errors::New("rules: no room"); }};
  // The reconcile's result is kept beside its error, which becomes the warning.
  forwarder_.emplace(reconcileManagedForwarder, [](bool, const std::string&, bool, bool) {
    ManagedForwarderResult r;
    r.VectorConfig = "/srv/vector.toml";
    return morvellan::ReconcileOutcome{r, errors::New("not connected")};
  });
  EndpointInstallOptions o = Options(true);
  o.SessionSync = true;
  auto got = Install(o);
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(got->InventoryJobUnit, "");
  EXPECT_EQ(got->InventoryJobProblem, "scheduled inventory job: disk full");
  EXPECT_EQ(got->SessionSyncJobProblem, "scheduled session sync job: disk full");
  EXPECT_EQ(got->ExcerptPlanError, "rules: no room");
  ASSERT_TRUE(got->ManagedForwarder);
  EXPECT_EQ(got->ManagedForwarder->Warning, "not connected");
  EXPECT_EQ(got->ManagedForwarder->VectorConfig, "/srv/vector.toml");
  EXPECT_NE(EncodeEndpointInstallResult(*got).find(
                R"("managed_forwarder":{"vector_config":"/srv/vector.toml","warning":"not connected"})"),
            std::string::npos)
      << EncodeEndpointInstallResult(*got);
  EXPECT_EQ(EncodeEndpointInstallResult(*got).find("\"linger\""), std::string::npos);
}

TEST_F(InstallTest, SystemdUnitsPassTheVerifier) {
  service::testing::PathFakes fakes(TempDir() / "fakes", {"systemctl", "loginctl"});
  testutil::Override init{service::systemdIsInit, [] { return true; }};
  testutil::Override sysdir{service::SystemdSystemDir, (TempDir() / "etc-systemd").string()};
  EndpointInstallOptions o = Options();
  o.ServiceKind = "systemd";
  auto got = Install(o);
  ASSERT_TRUE(got) << got.error().Message();
  const fs::path units = Home() / ".config" / "systemd" / "user";
  EXPECT_EQ(got->UnitPath, (units / "wispen-collector.service").string());
  EXPECT_EQ(got->InventoryJobUnit, (units / "wispen-inventory.timer").string());
  EXPECT_EQ(got->InventoryJobProblem, "");
  EXPECT_FALSE(fs::exists(units / "wispen-session-sync.timer"));
  std::vector<std::string> args{"verify", got->UnitPath, (units / "wispen-inventory.timer").string(),
                                (units / "wispen-inventory.service").string()};
  auto run = service::RunTool("systemd-analyze", args);
  EXPECT_FALSE(run.error) << run.output;
  EXPECT_EQ(run.output, "");
  for (const auto& call : fakes.Calls()) {
    EXPECT_EQ(call.find("enable --now"), std::string::npos) << "start off loads nothing: " << call;
  }
}

TEST_F(InstallTest, StartedInstallAnswersOnItsPorts) {
  // The real clock and pauses: the time taken is the one a user sees.
  sleep_.reset();
  clock_.reset();
  const auto t0 = std::chrono::steady_clock::now();
  auto got = Install(Options(true));
  const auto wall = std::chrono::steady_clock::now() - t0;
  ASSERT_TRUE(got) << got.error().Message();
  std::printf("started install took %lld ms\n",
              static_cast<long long>(
                  std::chrono::duration_cast<std::chrono::milliseconds>(wall).count()));
  collector::Status st = collector::CheckStatus(buildConfig(Options(true)));
  EXPECT_TRUE(st.GRPCReady && st.HTTPReady && st.HealthReady) << st.Message;
  EXPECT_TRUE((service::Manager{true, "none"}.Status().Running));
  EXPECT_EQ(forwarder_calls_, (std::vector<std::string>{"start"}));
}

TEST_F(InstallTest, FailedStartRollsEverythingBack) {
  const fs::path settings = Home() / ".claude" / "settings.json";
  const std::string fixture = "{\n  \"model\": \"opus\",\n  \"env\": {\"A\": \"1\"}\n}\n";
  testutil::WriteFileOrDie(settings, fixture);
  ::chmod(settings.c_str(), 0640);
  // An earlier configuration holding a token: a secret file.
  const fs::path config_path = runtimelog::config::ConfigPath(true);
  const std::string old_config = "{\"user_mode\":true,\"note\":\"kept byte for byte\"}";
  testutil::WriteFileOrDie(config_path, old_config);
  ::chmod(config_path.c_str(), 0600);

  SetEnv("FAKE_OTELCOL_HEALTH", "disabled");
  EndpointInstallOptions o = Options(true);
  o.Harnesses = std::vector<std::string>{"claude"};
  auto got = Install(o);
  ASSERT_FALSE(got);
  const std::string log = service::supervisedLogPath(true).string();
  EXPECT_TRUE(got.error().Message().starts_with("Collector health check on 127.0.0.1:" +
                                                std::to_string(ports_[2]) + " is not ready"))
      << got.error().Message();
  EXPECT_NE(got.error().Message().find("; collector reported: error: health disabled (full log: " +
                                       log + ")"),
            std::string::npos)
      << got.error().Message();
  EXPECT_FALSE((service::Manager{true, "none"}.Status().Running));
  EXPECT_FALSE(fs::exists(UserBaseDir() / "otelcol.yaml"));
  EXPECT_FALSE(fs::exists(service::SupervisedPIDFile(true)));
  EXPECT_FALSE(fs::exists(UserBaseDir() / "install-manifest.json"));
  EXPECT_EQ(testutil::ReadFileOrDie(config_path), old_config);
  EXPECT_EQ(ModeBits(config_path), 0600u);
  EXPECT_EQ(testutil::ReadFileOrDie(settings), fixture);

  // A collector that ran before the install runs again afterwards.
  SetEnv("FAKE_OTELCOL_HEALTH", std::nullopt);
  o.Harnesses = std::vector<std::string>{};
  ASSERT_TRUE(Install(o));
  const std::string good_yaml = testutil::ReadFileOrDie(UserBaseDir() / "otelcol.yaml");
  const std::string good_manifest = testutil::ReadFileOrDie(UserBaseDir() / "install-manifest.json");
  SetEnv("FAKE_OTELCOL_HEALTH", "disabled");
  o.Harnesses = std::vector<std::string>{"claude"};
  o.IncludeRuntimeMetrics = true;
  ASSERT_FALSE(Install(o));
  EXPECT_TRUE((service::Manager{true, "none"}.Status().Running));
  EXPECT_EQ(testutil::ReadFileOrDie(UserBaseDir() / "otelcol.yaml"), good_yaml);
  EXPECT_EQ(testutil::ReadFileOrDie(UserBaseDir() / "install-manifest.json"), good_manifest);
  EXPECT_EQ(testutil::ReadFileOrDie(settings), fixture);
}

TEST_F(InstallTest, SystemInstallSecuresTheTreeAndReconcilesForwarders) {
  if (::geteuid() != 0) GTEST_SKIP() << "a system install needs root";
  const fs::path product = ProgramData() / "Wispen";
  testutil::WriteFileOrDie(product / "Endpoint" / "loose.txt", "x");
  ::chmod((product / "Endpoint" / "loose.txt").c_str(), 0666);
  testutil::WriteFileOrDie(TempDir() / "outside.txt", "y");
  ::chmod((TempDir() / "outside.txt").c_str(), 0666);
  fs::create_symlink(TempDir() / "outside.txt", product / "Endpoint" / "link.txt");
  std::vector<std::string> netd_calls;
  testutil::Override netd{reconcileNetd, [&](const std::string&, bool, bool) {
                            netd_calls.push_back("netd");
                            NetdReconcileResult r;
                            r.Skipped = true;
                            return Result<NetdReconcileResult>(r);
                          }};
  EndpointInstallOptions o = Options();
  o.UserMode = false;
  auto got = Install(o);
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(got->LogAccess, "shared");
  EXPECT_EQ(forwarder_calls_, (std::vector<std::string>{"no-start"}));
  ASSERT_TRUE(got->SentinelForwarder);
  EXPECT_TRUE(got->SentinelForwarder->Skipped);
  EXPECT_FALSE(got->Netd) << "a quiet skip is left out";
  EXPECT_EQ(netd_calls.size(), 1u);
  EXPECT_EQ(ModeBits(product / "Endpoint" / "loose.txt"), 0644u);
  EXPECT_EQ(ModeBits(TempDir() / "outside.txt"), 0666u) << "links are not followed";
  EXPECT_EQ(ModeBits(product) & 022, 0u);
  EXPECT_TRUE(fs::exists(runtimelog::config::ConfigPath(false)));
}

}  // namespace
}  // namespace wispen::endpoint::lifecycle
