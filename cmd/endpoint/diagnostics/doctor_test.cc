#include "cmd/endpoint/diagnostics/doctor.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "cmd/commands.h"
#include "cmd/endpoint/endpoint_root_test.h"
#include "internal/consoleuser/consoleuser.h"
#include "internal/endpoint/collector/collector.h"
#include "internal/endpoint/detect/detect.h"
#include "internal/endpoint/service/service.h"
#include "internal/runtimelog/config/config.h"
#include "internal/runtimelog/writer/writer.h"
#include "lib/json/value.h"
#include "lib/json/writer.h"
#include "lib/sys/sys.h"
#include "lib/testutil/testutil.h"

namespace wispen::cmd {
namespace {

namespace fs = std::filesystem;
namespace lc = endpoint::lifecycle;

// 2026-12-16T10:00:00Z
const auto kDoctorNow = std::chrono::system_clock::time_point(std::chrono::seconds(1797415200));

endpoint::harness::Harness DoctorHarness(std::string name, bool detected,
                                         std::string telemetry = "enabled",
                                         std::string capability = "otel_env") {
  endpoint::harness::Harness h;
  h.Name = name;
  h.DisplayName = "Display " + name;
  h.Detected = detected;
  h.TelemetryStatus = std::move(telemetry);
  h.Capability = std::move(capability);
  h.Message = name + " message";
  return h;
}

// A loopback listener; with `http` every request gets 200.
class DoctorListener {
 public:
  explicit DoctorListener(bool http) : http_(http) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(::listen(fd_, 16), 0);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] {
      for (;;) {
        int conn = ::accept(fd_, nullptr, nullptr);
        if (conn < 0) return;
        if (http_) {
          char buf[2048];
          std::string req;
          while (req.find("\r\n\r\n") == std::string::npos) {
            ssize_t n = ::read(conn, buf, sizeof buf);
            if (n <= 0) break;
            req.append(buf, static_cast<size_t>(n));
          }
          const std::string reply =
              "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
          (void)!::write(conn, reply.data(), reply.size());
        }
        ::close(conn);
      }
    });
  }
  ~DoctorListener() {
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
  }
  int port() const { return port_; }

 private:
  bool http_;
  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
};

class DoctorTest : public testutil::TempHomeTest {
 protected:
  void SetUp() override {
    TempHomeTest::SetUp();
    SetEnv("ProgramData", ProgramData().string());
    SetEnv("PATH", (TempDir() / "nobin").string());
    fs::create_directories(Home());
    fs::create_directories(TempDir());
  }
  Status Run(std::vector<std::string> args) {
    auto root = EndpointTestRoot(out_, err_);
    args.insert(args.begin(), {"endpoint", "doctor"});
    return root->Execute(args);
  }
  std::string UserLog() const { return runtimelog::writer::DefaultPath(true).string(); }

  std::vector<endpoint::harness::Harness> harnesses_;
  testutil::Override<std::function<std::vector<endpoint::harness::Harness>()>> discover_{
      lc::discoverAllHarnesses, [this] { return harnesses_; }};
  testutil::Override<std::function<bool()>> systemd_{endpoint::service::systemdIsInit,
                                                     [] { return false; }};
  cli::StringWriter out_, err_;
};

TEST_F(DoctorTest, EmptyHomeFailsAfterPrintingInOrder) {
  Status st = Run({});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "endpoint health checks failed");
  const std::string out = out_.str();
  ASSERT_TRUE(out.starts_with("Wispen endpoint doctor: fail\n")) << out;
  // fail lines, then warn lines, then unknown lines.
  std::vector<std::string> lines;
  for (size_t start = 0, nl; (nl = out.find('\n', start)) != std::string::npos; start = nl + 1) {
    lines.push_back(out.substr(start, nl - start));
  }
  int stage = 0;
  int fails = 0, warns = 0;
  for (size_t i = 1; i < lines.size(); ++i) {
    const std::string& l = lines[i];
    if (l.starts_with("Summary: ")) break;
    int s = l.find(": fail") != std::string::npos   ? 0
            : l.find(": warn") != std::string::npos ? 1
                                                    : 2;
    EXPECT_GE(s, stage) << l;
    stage = s;
    s == 0 ? ++fails : ++warns;
  }
  EXPECT_GT(fails, 0);
  EXPECT_NE(out.find(fmt::format("Summary: {} failure(s), {} warning(s)\n", fails, warns)),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("config_valid: fail target=" + runtimelog::config::ConfigPath(true).string()),
            std::string::npos)
      << out;
  EXPECT_NE(out.find(" action=\"wispen endpoint install --user\""), std::string::npos) << out;
  EXPECT_EQ(out.find("All endpoint health checks passed."), std::string::npos);

  st = Run({"--json"});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "endpoint health checks failed");
  auto doc = json::Parse(out_.str());
  ASSERT_TRUE(doc) << out_.str();
  EXPECT_EQ(doc->Find("status")->text(), "fail");
  EXPECT_EQ(doc->Find("fixes"), nullptr);
  EXPECT_EQ(doc->Find("skipped"), nullptr);
  EXPECT_TRUE(doc->Find("generated_at")->text().ends_with("Z"));
}

TEST_F(DoctorTest, HealthyEndpointPasses) {
  DoctorListener grpc(false), http(true), health(true);
  const fs::path program = TempDir() / "bin" / "wispen-otelcol";
  testutil::WriteFileOrDie(program, "#!/bin/sh\nexit 0\n");
  fs::permissions(program, fs::perms::owner_all);
  runtimelog::config::Config cfg = runtimelog::config::Default(true, UserLog());
  cfg.collector.binary_path = program.string();
  cfg.collector.grpc_port = grpc.port();
  cfg.collector.http_port = http.port();
  cfg.collector.health_port = health.port();
  ASSERT_TRUE(runtimelog::config::Save(cfg));
  testutil::Override takes{endpoint::collector::TakesExcerptPlan,
                           [](const runtimelog::config::Config&) { return true; }};
  ASSERT_TRUE(endpoint::detect::EnsureStore(true));
  ASSERT_TRUE(endpoint::collector::WriteConfig(cfg));
  testutil::WriteFileOrDie(
      UserLog(), R"({"timestamp":"2026-12-16T09:00:00Z","event":{"action":"tool.invoked"},)"
                 R"("harness":{"name":"codex_cli"}})"
                 "\n");
  fs::permissions(UserLog(), fs::perms(0600));
  testutil::Override init{endpoint::service::systemdIsInit, [] { return true; }};
  testutil::Override ctl{endpoint::service::runSystemctl, [](const std::vector<std::string>& a) {
                           endpoint::service::ToolOutput out;
                           for (const auto& arg : a) {
                             if (arg == "is-active") out.output = "active\n";
                             if (arg == "is-enabled") out.output = "enabled\n";
                           }
                           return out;
                         }};
  Status st = Run({});
  EXPECT_TRUE(st) << out_.str();
  EXPECT_EQ(out_.str(),
            "Wispen endpoint doctor: ok\nSummary: 0 failure(s), 0 warning(s)\nAll endpoint "
            "health checks passed.\n");

  // One receiver fewer: partially ready.
  cfg.collector.grpc_port = 1;
  ASSERT_TRUE(runtimelog::config::Save(cfg));
  ASSERT_TRUE(Run({"--json"}));
  EXPECT_NE(out_.str().find("\"evidence\":\"collector_partially_ready\""), std::string::npos)
      << out_.str();
}

TEST_F(DoctorTest, UndetectedRuntimesAreOkAndNotPrinted) {
  harnesses_ = {DoctorHarness("codex_cli", false), DoctorHarness("cursor", false),
                DoctorHarness("goose", false)};
  ASSERT_FALSE(Run({"--json"}));
  auto doc = json::Parse(out_.str());
  ASSERT_TRUE(doc);
  int harness_checks = 0;
  for (const auto& c : doc->Find("checks")->items()) {
    if (c.Find("name")->text() == "codex_token_attribution") ADD_FAILURE() << "codex not detected";
    if (c.Find("name")->text() != "harness") continue;
    ++harness_checks;
    EXPECT_EQ(c.Find("status")->text(), "ok");
    EXPECT_EQ(c.Find("evidence")->text(), "not_installed");
  }
  EXPECT_EQ(harness_checks, 3);
  ASSERT_FALSE(Run({}));
  EXPECT_EQ(out_.str().find("harness"), std::string::npos) << out_.str();
}

TEST_F(DoctorTest, FixCreatesTheMissingLog) {
  const std::string log = UserLog();
  ASSERT_FALSE(fs::exists(log));
  Status st = Run({"--fix"});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "endpoint health checks failed");
  EXPECT_TRUE(fs::exists(log));
  const std::string out = out_.str();
  EXPECT_NE(out.find("Applied fixes:\ncreate_runtime_log " + log +
                     " (create runtime log file and parent directory)\n"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("Skipped fixes:\nmanual_fix "), std::string::npos) << out;

  fs::remove(log);
  ASSERT_FALSE(Run({"--fix", "--json"}));
  auto doc = json::Parse(out_.str());
  ASSERT_TRUE(doc) << out_.str();
  const auto& fixes = doc->Find("fixes")->items();
  ASSERT_FALSE(fixes.empty());
  EXPECT_EQ(json::Encode(fixes[0], {.indent = false, .keep_value_order = true}),
            "{\"action\":\"create_runtime_log\",\"target\":\"" + log +
                "\",\"message\":\"create runtime log file and parent directory\"}");
  const auto& skipped = doc->Find("skipped")->items();
  ASSERT_FALSE(skipped.empty());
  EXPECT_EQ(skipped[0].Find("action")->text(), "manual_fix");
  EXPECT_TRUE(skipped[0].Find("message")->text().starts_with(
      "endpoint config could not be repaired safely: "));
  int repairs = 0;
  std::set<std::string> pairs;
  for (const auto* list : {&fixes, &skipped}) {
    for (const auto& a : *list) {
      const std::string action = a.Find("action")->text();
      const std::string target = a.Find("target") ? a.Find("target")->text() : "";
      if (action == "repair_collector_service") ++repairs;
      EXPECT_TRUE(pairs.insert(action + "\n" + target).second) << action << " " << target;
    }
  }
  EXPECT_EQ(repairs, 1);
  EXPECT_TRUE(fs::exists(log));
}

TEST_F(DoctorTest, FixWithNothingToRepairPrintsNoPlan) {
  doctorResult r;
  r.Status = "ok";
  r.Checks = {Check{"service", "", "ok", "info", "running", "service_running", ""}};
  cli::StringWriter w;
  ASSERT_TRUE(printDoctorResult(w, r));
  EXPECT_EQ(w.str(),
            "Wispen endpoint doctor: ok\nSummary: 0 failure(s), 0 warning(s)\nAll endpoint health "
            "checks passed.\n");
  endpoint::diagnostics::FixPlan plan =
      endpoint::diagnostics::planDoctorFixes(r.Checks, {}, {true, "", "systemd"});
  EXPECT_TRUE(plan.Fixes.empty());
  EXPECT_TRUE(plan.Skipped.empty());
  EXPECT_EQ(EncodeDoctorResult(r).find("fixes"), std::string::npos);
}

lc::EndpointStatus StatusFixture(bool user_mode) {
  lc::EndpointStatus s;
  s.ConfigPath = "/cfg/config.json";
  s.LogPath = "/logs/runtime.jsonl";
  s.RuntimeLog.RequestedUserMode = user_mode;
  s.RuntimeLog.EffectiveUserMode = user_mode;
  s.Collector.BinaryPath = "/bin/wispen-otelcol";
  s.Collector.GRPCReady = s.Collector.HTTPReady = true;
  s.Collector.Message = "collector ready";
  s.Service.Running = s.Service.Loaded = true;
  s.Service.Message = "running";
  return s;
}

TEST_F(DoctorTest, CollectorAndServiceRows) {
  struct Case {
    std::string name;
    bool grpc, http, binary;
    std::string want;
  };
  const Case cases[] = {
      {"both", true, true, true, "ok/collector_ready/collector ready"},
      {"grpc only", true, false, true,
       "warn/collector_partially_ready/only one OTLP receiver is listening"},
      {"http only", false, true, true,
       "warn/collector_partially_ready/only one OTLP receiver is listening"},
      {"neither", false, false, true, "fail/collector_not_ready/collector ready"},
      {"no program", true, true, false, "fail/collector_binary_missing/collector ready"},
  };
  for (const Case& c : cases) {
    lc::EndpointStatus s = StatusFixture(true);
    s.Collector.GRPCReady = c.grpc;
    s.Collector.HTTPReady = c.http;
    if (!c.binary) s.Collector.BinaryPath.clear();
    Check got = collectorCheck(s);
    EXPECT_EQ(got.Status + "/" + got.Evidence + "/" + got.Message, c.want) << c.name;
    EXPECT_EQ(got.Target, "/cfg/config.json");
    EXPECT_EQ(got.Action, got.Status == "ok" ? "" : "wispen endpoint repair --user") << c.name;
  }

  // A service state that cannot be read rates "warn" and is listed last.
  lc::EndpointStatus s = StatusFixture(true);
  s.Service.Unknown = true;
  s.Service.Message = "permission denied";
  Check svc = serviceCheck(s);
  EXPECT_EQ(svc.Status + "/" + svc.Severity + "/" + svc.Evidence,
            "unknown/low/service_state_unknown");
  doctorResult r;
  r.Checks = {svc, Check{"last_event", "/l", "warn", "low", "none", "last_event_missing", "x"}};
  r.Status = rateChecks(r.Checks);
  EXPECT_EQ(r.Status, "warn");
  cli::StringWriter w;
  ASSERT_TRUE(printDoctorResult(w, r));
  EXPECT_EQ(w.str(),
            "Wispen endpoint doctor: warn\n"
            "last_event: warn target=/l (none) action=\"x\"\n"
            "service: unknown (permission denied)\n"
            "Summary: 0 failure(s), 2 warning(s)\n");
  EXPECT_EQ(rateChecks({svc, Check{"x", "", "fail", "", "", "", ""}}), "fail");
}

TEST_F(DoctorTest, ActionsOfStatusDiagnostics) {
  lc::RuntimeLogSource user;
  user.RequestedUserMode = user.EffectiveUserMode = true;
  lc::RuntimeLogSource system;
  lc::RuntimeLogSource redirected;
  redirected.RequestedUserMode = true;
  auto check = [](std::string name, std::string status, std::string evidence,
                  std::string action = "") {
    return Check{std::move(name),  "/t", std::move(status), "high", "m", std::move(evidence),
                 std::move(action)};
  };
  struct Case {
    Check in;
    const lc::RuntimeLogSource* source;
    std::string want;
  };
  const Case cases[] = {
      {check("collector_config", "fail", "x", "own action"), &user, "own action"},
      {check("collector_config", "unknown", "x"), &user,
       "check that this account owns /t, then run wispen endpoint doctor again"},
      {check("rules_store", "unknown", "x"), &system, "wispen endpoint doctor --system (as root)"},
      {check("collector_health", "warn", "x"), &system,
       "wispen endpoint repair --system (as root)"},
      {check("runtime_log", "fail", "x"), &user, "wispen endpoint doctor --fix"},
      {check("runtime_log_source", "warn", "x"), &redirected,
       "stop the system collector or run wispen endpoint install --user"},
      {check("runtime_log_source", "warn", "x"), &user,
       "review the requested and effective runtime log paths"},
      {check("runtime_log_permissions", "fail", "acl_too_broad"), &system,
       "wispen endpoint doctor --system --fix (as root)"},
      {check("runtime_log_permissions", "warn", "acl_unreadable"), &system,
       "inspect the access control list on /t"},
      {check("runtime_log_permissions", "fail", "acl_not_writable_by_user"), &user,
       "grant your account write access to /t"},
      // A shared system log is never opened to every account.
      {check("runtime_log_permissions", "ok", "shared_log_writable"), &system,
       "wispen endpoint repair --system (as root)"},
      {check("runtime_log_permissions", "ok", "writable_by_owner"), &user, "chmod 600 /t"},
      {check("excerpt_plan", "fail", "x"), &user, ""},
  };
  for (const Case& c : cases) {
    std::vector<Check> got = actionableChecks({c.in}, *c.source);
    EXPECT_EQ(got[0].Action, c.want) << c.in.Name << " " << c.in.Status;
    EXPECT_EQ(got[0].Action.find("chmod 666"), std::string::npos);
  }
}

TEST_F(DoctorTest, HarnessAndCodexChecks) {
  const std::string log = (TempDir() / "runtime.jsonl").string();
  EXPECT_EQ(harnessCheck(log, true, DoctorHarness("claude_code", true, "disabled")).Action,
            "wispen endpoint repair --user");
  EXPECT_EQ(harnessCheck(log, false, DoctorHarness("goose", true, "missing", "plugin")).Action,
            "wispen endpoint hooks install --harness goose");
  Check unseen = harnessCheck(log, true, DoctorHarness("claude_code", true));
  EXPECT_EQ(unseen.Name + "/" + unseen.Evidence, "harness_observed/configured_not_observed");
  EXPECT_EQ(unseen.Action, "run Display claude_code or wispen endpoint test-event");

  auto line = [](std::string_view action, std::string_view raw) {
    return fmt::format(R"({{"event":{{"action":"{}"}},"harness":{{"name":"codex_cli"}},"raw":{}}})",
                       action, raw) +
           "\n";
  };
  const std::string legacy = line("token.usage", R"({"metric_name":"codex.turn.token_usage"})");
  const std::string context = line("session.context", R"({"source":"codex_session_start_hook"})");
  const std::string turn = line("model.response", R"({"source":"codex_turn_span"})");
  struct Case {
    std::string log, want;
  };
  const Case cases[] = {
      {"", "ok/codex_usage_not_observed"},
      {legacy, "warn/codex_legacy_usage_metrics"},
      {legacy + context, "warn/codex_session_without_turn_usage"},
      {legacy + context + turn, "ok/codex_turn_usage_observed"},
  };
  for (const Case& c : cases) {
    testutil::WriteFileOrDie(log, c.log);
    std::optional<Check> check =
        RuntimeUsageCheck(log, true, runtimes::catalog::Runtime::kCodexCli);
    ASSERT_TRUE(check.has_value());
    Check got = *check;
    EXPECT_EQ(got.Name, "codex_token_attribution");
    EXPECT_EQ(got.Status + "/" + got.Evidence, c.want) << c.log;
    EXPECT_EQ(got.Target, "codex_cli");
  }
  EXPECT_EQ(harnessCheck(log, true, DoctorHarness("codex_cli", true)).Evidence, "configured");
  // A runtime without a usage check of its own has none, whatever the log.
  EXPECT_FALSE(RuntimeUsageCheck(log, true, runtimes::catalog::Runtime::kClaudeCode).has_value());
  EXPECT_FALSE(RuntimeUsageCheck(log, true, runtimes::catalog::Runtime::kCodexDesktop).has_value());
}

TEST_F(DoctorTest, ConsoleUserInSystemMode) {
  testutil::Override nobody{consoleuser::activeConsoleUser, [] {
                              return Result<consoleuser::ConsoleUser>(consoleuser::ConsoleUser{});
                            }};
  Check got = consoleUserConfigCheck();
  EXPECT_EQ(got.Status + "/" + got.Evidence, "warn/no_console_user");

  const fs::path home = TempDir() / "alice";
  testutil::Override alice{consoleuser::activeConsoleUser, [home] {
                             return Result<consoleuser::ConsoleUser>(
                                 consoleuser::ConsoleUser{"alice", home.string(), true});
                           }};
  got = consoleUserConfigCheck();
  EXPECT_EQ(got.Status + "/" + got.Evidence, "fail/console_user_not_configured");
  EXPECT_EQ(got.Message,
            "alice has no agent runtime pointed at this collector, so their sessions are not "
            "being captured (no agent runtime configuration found in " +
                home.string() + ")");
  testutil::WriteFileOrDie(home / ".claude" / "settings.json", "{\"x\":\"localhost:9999\"}");
  got = consoleUserConfigCheck();
  EXPECT_NE(got.Message.find("found 1 runtime config file(s), none pointed at this collector"),
            std::string::npos);
  // The collector's ports come from its configuration, never the defaults.
  runtimelog::config::Config cfg = runtimelog::config::Default(
      false, runtimelog::writer::DefaultPath(false).string());
  cfg.collector.grpc_port = 24317;
  cfg.collector.http_port = 24318;
  ASSERT_TRUE(runtimelog::config::Save(cfg));
  testutil::WriteFileOrDie(home / ".codex" / "config.toml",
                           "[otel]\nendpoint = \"http://127.0.0.1:24318\"\n");
  got = consoleUserConfigCheck();
  EXPECT_EQ(got.Status + "/" + got.Evidence + "/" + got.Target, "ok/console_user_configured/alice");

  EXPECT_TRUE(targetsCollectorPort("[::1]:24317", 24317, 24318));
  EXPECT_FALSE(targetsCollectorPort("127.0.0.1:243180", 24317, 24318));
  EXPECT_FALSE(targetsCollectorPort("10.0.0.1:24318", 24317, 24318));
}

TEST_F(DoctorTest, NetworkProxyRows) {
  auto healthy = [] {
    endpoint::netd::Status s;
    s.enabled = true;
    s.service.Running = true;
    s.answering = true;
    s.ca_trusted = true;
    s.services = {{"Wi-Fi", true}};
    s.state.emplace();
    s.state->ca.not_after = "2027-06-01T00:00:00Z";
    return s;
  };
  struct Case {
    std::string name;
    std::function<void(endpoint::netd::Status&)> edit;
    std::string want;
  };
  const Case cases[] = {
      {"running", [](auto&) {}, "ok/netd_running"},
      {"unfinished", [](auto& s) { s.disable_unfinished = true; }, "warn/netd_disable_unfinished"},
      {"not answering", [](auto& s) { s.answering = false; }, "fail/netd_not_running"},
      {"untrusted", [](auto& s) { s.ca_trusted = false; }, "fail/netd_ca_untrusted"},
      {"settings missing",
       [](auto& s) {
         s.services = {{"Wi-Fi", false}, {"Ethernet", true}, {"USB", false}};
       },
       "warn/netd_proxy_settings_missing"},
      // 29 days from now.
      {"expiring", [](auto& s) { s.state->ca.not_after = "2027-01-14T10:00:00Z"; },
       "warn/netd_ca_expiring"},
  };
  for (const Case& c : cases) {
    endpoint::netd::Status s = healthy();
    c.edit(s);
    Check got = netdCheck(s, kDoctorNow);
    EXPECT_EQ(got.Status + "/" + got.Evidence, c.want) << c.name;
    EXPECT_EQ(got.Target, "com.wispen.endpoint.netd");
    if (c.name == "settings missing") {
      EXPECT_TRUE(got.Message.ends_with("not recorded: Wi-Fi, USB")) << got.Message;
    }
    if (c.name == "expiring") {
      EXPECT_EQ(got.Message,
                "wispen-netd's certificate authority expires on 2027-01-14; disable and enable "
                "wispen-netd to make a new one");
    }
  }

  // The doctor adds the row when the status carries the proxy's state.
  lc::EndpointStatus s = StatusFixture(true);
  s.Netd = healthy();
  doctorResult r = buildDoctorResult(s, kDoctorNow);
  EXPECT_EQ(r.Checks.back().Name == "network_proxy" ||
                std::any_of(r.Checks.begin(), r.Checks.end(),
                            [](const Check& c) { return c.Name == "network_proxy"; }),
            true);
}

}  // namespace
}  // namespace wispen::cmd
