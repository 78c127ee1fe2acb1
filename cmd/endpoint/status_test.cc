#include "cmd/endpoint/status.h"

#include <fmt/core.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <tuple>
#include <vector>

#include "cmd/commands.h"
#include "cmd/root.h"
#include "internal/runtimelog/config/config.h"
#include "lib/json/value.h"
#include "lib/testutil/ports.h"
#include "lib/testutil/testutil.h"
#include "runtimes/catalog/catalog.h"

namespace wispen::cmd {
namespace {

namespace fs = std::filesystem;
namespace lifecycle = endpoint::lifecycle;

// The collector's ports of a configuration whose status the test reads:
// picked free, so that the status probes no default port, which a
// collector running on the machine may hold.
std::string PickedPorts() {
  return fmt::format("\"grpc_port\":{},\"http_port\":{},\"health_port\":{}", testutil::FreeLoopbackPort(),
                     testutil::FreeLoopbackPort(), testutil::FreeLoopbackPort());
}

// A status every part of which is fine.
lifecycle::EndpointStatus HealthyStatus() {
  lifecycle::EndpointStatus s;
  s.Version = "1.2.3";
  s.ConfigPath = "/b/config.json";
  s.LogPath = "/b/logs/runtime.jsonl";
  s.RuntimeLog.RequestedUserMode = s.RuntimeLog.EffectiveUserMode = true;
  s.Collector.GRPCReady = s.Collector.HTTPReady = true;
  s.Service.Loaded = s.Service.Running = true;
  s.Diagnostics = {{"config", "", "ok", "info", "fine", "", ""}};
  s.LastEvent = "{}";
  s.Dashboard = "enabled";
  s.InventoryHeartbeat.Enabled = true;
  s.InventoryHeartbeat.Interval = "6h0m0s";
  s.InventoryHeartbeat.Job.Loaded = s.InventoryHeartbeat.Job.Running = true;
  s.SessionSync.Interval = "15m0s";
  return s;
}

std::string StatusText(const lifecycle::EndpointStatus& s) {
  cli::StringWriter out;
  EXPECT_TRUE(writeEndpointStatus(out, s));
  return out.str();
}

class EndpointStatusTextTest : public testutil::TempHomeTest {};

TEST_F(EndpointStatusTextTest, HealthyLayout) {
  lifecycle::EndpointStatus s = HealthyStatus();
  endpoint::harness::Harness cursor;
  cursor.DisplayName = "Cursor";
  cursor.Detected = true;
  cursor.TelemetryStatus = "missing";
  endpoint::harness::Harness absent = cursor;
  absent.DisplayName = "Absent";
  absent.Detected = false;
  s.Harnesses = {cursor, absent};
  EXPECT_EQ(StatusText(s),
            "Wispen Endpoint Agent 1.2.3\n"
            "Config: /b/config.json\n"
            "Runtime log: /b/logs/runtime.jsonl\n"
            "Collector: grpc=true http=true\n"
            "Service: loaded=true running=true\n"
            "Harness: Cursor  telemetry=missing\n"
            "Dashboard: enabled\n"
            "Last event: present\n"
            "Wispen Cloud: not connected (run `wispen endpoint connect`)\n"
            "Inventory heartbeat: scheduled every 6h0m0s; job loaded=true running=true; last "
            "emitted never\n"
            "Session sync: off\n");
}

// A detected runtime whose channels miss something: the line under its
// harness line names the channels and the gaps its descriptor gives.
TEST_F(EndpointStatusTextTest, HarnessLinesTellWhatTheChannelsMiss) {
  std::vector<endpoint::harness::Harness> harnesses;
  std::vector<std::string> notes;
  runtimes::catalog::ForEach([&](const runtimes::catalog::Descriptor& d) {
    endpoint::harness::Harness h;
    h.Name = std::string(d.id);
    h.DisplayName = std::string(d.display_name);
    h.Detected = true;
    h.TelemetryStatus = "missing";
    harnesses.push_back(h);
    const std::string note = runtimes::catalog::ChannelGapsNote(d.runtime);
    notes.push_back(note);
    if (!d.channel_gaps.empty()) {
      EXPECT_TRUE(note.starts_with("channels: ")) << note;
      EXPECT_TRUE(note.ends_with("; gaps: " + std::string(d.channel_gaps))) << note;
    } else {
      EXPECT_EQ(note, "");
    }
  });
  lifecycle::EndpointStatus s = HealthyStatus();
  s.Harnesses = harnesses;
  const std::string text = StatusText(s);
  size_t with_gaps = 0;
  for (size_t i = 0; i < harnesses.size(); ++i) {
    const std::string line =
        fmt::format("Harness: {}  telemetry=missing\n", harnesses[i].DisplayName);
    const size_t at = text.find(line);
    ASSERT_NE(at, std::string::npos) << line;
    const size_t from = at + line.size();
    const std::string next = text.substr(from, text.find('\n', from) - from);
    if (notes[i].empty()) {
      EXPECT_FALSE(next.starts_with("  channels: ")) << harnesses[i].Name;
    } else {
      EXPECT_EQ(next, "  " + notes[i]);
      ++with_gaps;
    }
  }
  EXPECT_GT(with_gaps, 0u);
}

TEST_F(EndpointStatusTextTest, AdviceTable) {
  using Edit = std::function<void(lifecycle::EndpointStatus&)>;
  const std::string kInstall = "Run wispen endpoint install to configure Wispen";
  const std::string kDoctor = "Run wispen endpoint doctor for details";
  struct Case {
    std::string name;
    Edit edit;
    std::string advice;
  };
  const std::vector<Case> cases = {
      {"healthy", [](auto&) {}, ""},
      {"config fails after a warning and another failure",
       [](auto& s) {
         s.Diagnostics = {{"log", "", "warn", "low", "w", "", ""},
                          {"collector", "", "fail", "high", "f", "", ""},
                          {"config", "", "fail", "high", "c", "", ""}};
       },
       kInstall},
      {"a warning", [](auto& s) { s.Diagnostics[0].Status = "warn"; }, kDoctor},
      {"an unknown check alone", [](auto& s) { s.Diagnostics[0].Status = "unknown"; }, ""},
      {"collector not ready", [](auto& s) { s.Collector.HTTPReady = false; }, kDoctor},
      {"service down", [](auto& s) { s.Service.Running = false; }, kDoctor},
      {"service unknown", [](auto& s) { s.Service = {"", false, false, "denied", true, ""}; }, ""},
      {"no event", [](auto& s) { s.LastEvent.clear(); }, kDoctor},
      {"no event in a restricted log that cannot be read",
       [](auto& s) {
         s.LastEvent.clear();
         s.LogAccess = "restricted";
         s.LogPath = "/nonexistent/restricted/runtime.jsonl";
       },
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    lifecycle::EndpointStatus s = HealthyStatus();
    c.edit(s);
    EXPECT_EQ(statusNextStepHint(s), c.advice);
    const std::string text = StatusText(s);
    if (c.advice.empty()) {
      EXPECT_TRUE(text.ends_with("Session sync: off\n")) << text;
    } else {
      EXPECT_TRUE(text.ends_with("Session sync: off\n" + c.advice + "\n")) << text;
    }
  }
}

TEST_F(EndpointStatusTextTest, UnknownPartsAndOptionalLines) {
  lifecycle::EndpointStatus s = HealthyStatus();
  s.Service = {"", false, false, "access denied", true, ""};
  s.LastEvent.clear();
  s.LogAccess = "restricted";
  s.LogPath = "/nonexistent/restricted/runtime.jsonl";
  s.RuntimeLog.RequestedUserMode = false;
  s.RuntimeLog.Warning = "system collector is writing elsewhere";
  s.Collector.Message = "collector message";
  s.Diagnostics = {
      {"runtime_log", "", "fail", "high", "cannot write", "", "  \t "},
      {"collector_health", "", "warn", "medium", "slow", "", " wispen endpoint repair "}};
  s.DashboardError = "marker unreadable";
  s.InventoryHeartbeat.Job = {"inv", false, false, "not installed", false, ""};
  s.InventoryHeartbeat.LastEmittedAt = "2026-12-16T10:00:00Z";
  s.SessionSync = {true, "15m0s", {"sync", false, false, "no timer", false, ""}};
  s.ScriptForwarders = {
      {"com.wispen.endpoint.s3-forwarder", false, false, "not installed", false, ""}};
  const std::string text = StatusText(s);
  EXPECT_EQ(text,
            "Wispen Endpoint Agent 1.2.3\n"
            "Some checks are unknown because this account cannot read them; run `wispen "
            "endpoint status --system` as root for a full status.\n"
            "Config: /b/config.json\n"
            "Runtime log: /nonexistent/restricted/runtime.jsonl\n"
            "Runtime log source: system collector is writing elsewhere\n"
            "Collector: grpc=true http=true (collector message)\n"
            "Service: unknown (access denied)\n"
            "Diagnostic: runtime_log fail (cannot write)\n"
            "Diagnostic: collector_health warn (slow)\n"
            "  -> wispen endpoint repair\n"
            "Runtime log access: restricted\n"
            "Dashboard: unavailable (cannot read the administrator's setting: marker unreadable)\n"
            "Last event: unknown (this account cannot read the restricted log; run as root)\n"
            "S3 forwarder: loaded=false running=false (not installed)\n"
            "Inventory heartbeat: scheduled every 6h0m0s; job loaded=false running=false (not "
            "installed); last emitted 2026-12-16T10:00:00Z\n"
            "Session sync: every 15m0s; job loaded=false (no timer)\n"
            "Run wispen endpoint doctor for details\n");
  EXPECT_EQ(unknownStatusHint(true),
            "Some checks are unknown because this account cannot read them; run `wispen "
            "endpoint status` as root for a full status.");
  s.InventoryHeartbeat.Enabled = false;
  EXPECT_NE(StatusText(s).find("\nInventory heartbeat: disabled in config\n"), std::string::npos);
}

TEST_F(EndpointStatusTextTest, ForwarderLines) {
  endpoint::service::Status svc{
      "com.wispen.endpoint.gcs-forwarder", true, true, "ignored", false, ""};
  EXPECT_EQ(scriptForwarderStatusLine(svc), "GCS forwarder: loaded=true running=true");
  svc.Label = "custom";
  svc.Unknown = true;
  EXPECT_EQ(scriptForwarderStatusLine(svc), "custom: unknown");
  lifecycle::SentinelStatus sentinel;
  sentinel.Installed = true;
  sentinel.Service = {"sentinel", false, false, "stopped", false, ""};
  sentinel.LastProblem = "401 from the endpoint";
  EXPECT_EQ(sentinelForwarderStatusLine(sentinel),
            "Sentinel forwarder: loaded=false running=false (stopped); Vector last reported: 401 "
            "from the endpoint");
}

// The command tree in-process: enforcement reads the marker files.
class EnforcementCommandTest : public testutil::TempHomeTest {
 protected:
  std::string Run(std::vector<std::string> args) {
    out_.clear();
    auto root = NewRootCommand();
    root->persistent_pre_run = nullptr;
    root->SetOut(&out_);
    root->SetErr(&out_);
    EXPECT_TRUE(root->Execute(args));
    return out_.str();
  }
  cli::StringWriter out_;
};

TEST_F(EnforcementCommandTest, MarkerFilesAndArguments) {
  testutil::Override supported{enforcementPlatformSupported, [] { return false; }};
  EXPECT_EQ(Run({"endpoint", "enforcement", "status"}), "Enforcement:   off\n");
  EXPECT_EQ(Run({"endpoint", "enforcement", "status", "--json"}), "{\"enabled\":false}\n");
  EXPECT_EQ(enforcementStatusLine(), "");
  {
    testutil::Override windows{enforcementPlatformSupported, [] { return true; }};
    EXPECT_EQ(enforcementStatusLine(), "Enforcement: off");
  }

  // Only the system marker: on.
  fs::create_directories(ProgramData() / "Wispen" / "Endpoint" / "enforcement" / "config.json");
  EXPECT_EQ(Run({"endpoint", "enforcement", "status"}), "Enforcement:   on\n");
  fs::remove_all(ProgramData() / "Wispen");

  // A folder named config.json counts: only existence matters.
  fs::create_directories(UserBaseDir() / "enforcement" / "config.json");
  EXPECT_EQ(Run({"endpoint", "enforcement", "status"}), "Enforcement:   on\n");
  EXPECT_EQ(Run({"endpoint", "enforcement", "status", "--json"}), "{\"enabled\":true}\n");
  EXPECT_EQ(Run({"endpoint", "enforcement", "status", "--json=true"}), "Enforcement:   on\n");
  EXPECT_EQ(enforcementStatusLine(), "Enforcement: on");

  const std::string help = Run({"endpoint", "enforcement"});
  EXPECT_NE(help.find("Show whether policy enforcement for AI coding agents is on"),
            std::string::npos)
      << help;
  EXPECT_EQ(Run({"endpoint", "enforcement", "--json", "status"}), help);
}

// The built executable on a fresh HOME, with no runtime on PATH.
class StatusBlackBoxTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/wispen-status-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    fs::create_directories(root_ + "/home");
    fs::create_directories(root_ + "/bin");
    fs::create_directories(root_ + "/programdata");
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  std::tuple<int, std::string, std::string> Wispen(const std::string& env, const std::string& args,
                                                   const std::string& prefix = "") {
    std::string line = fmt::format(
        "cd {0} && {4} env -i PATH={0}/bin HOME={0}/home ProgramData={0}/programdata "
        "WISPEN_TELEMETRY=0 WISPEN_UPDATE_CHECK=off {1} {2} {3} >{0}/out 2>{0}/err </dev/null",
        root_, env, std::string(WISPEN_BINARY_DIR) + "/cmd/wispen", args, prefix);
    int status = std::system(line.c_str());
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, testutil::ReadFileOrDie(root_ + "/out"),
            testutil::ReadFileOrDie(root_ + "/err")};
  }
  std::string root_;
};

TEST_F(StatusBlackBoxTest, FreshHomeTextAndJson) {
  // The fresh configuration names the default ports: probed in a network of
  // the test's own, they answer only as the test arranges.
  if (auto own = testutil::EnterOwnNetwork(); !own) {
    GTEST_SKIP() << "needs a network namespace of its own: " << own.error().Message();
  }

  auto [code, out, err] = Wispen("", "endpoint status");
  ASSERT_EQ(code, 0) << err;
  // The collector built beside wispen is found; nothing runs it yet.
  EXPECT_NE(out.find("\nCollector: grpc=false http=false (Collector ports are not listening)\n"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("\nLast event: none\n"), std::string::npos) << out;
  EXPECT_NE(out.find("\nDiagnostic: runtime_log_permissions warn (runtime log not created yet)\n"),
            std::string::npos)
      << out;
  EXPECT_TRUE(out.ends_with("Run wispen endpoint install to configure Wispen\n")) << out;

  const std::string log = root_ + "/P.jsonl";
  std::tie(code, out, err) = Wispen("", "endpoint status --json --log-path " + log);
  ASSERT_EQ(code, 0) << err;
  ASSERT_TRUE(out.ends_with("}\n")) << out;
  EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1);
  auto member = [](const std::string& text, std::string_view key) {
    auto raw = json::MemberRaw(text, key);
    return raw && *raw ? **raw : "<absent>";
  };
  EXPECT_EQ(member(out, "runtime_log"),
            "{\"requested_user_mode\":true,\"effective_user_mode\":true,\"requested_log_path\":\"" +
                log + "\",\"effective_log_path\":\"" + log +
                "\",\"reason\":\"explicit runtime log path\"}");
  const std::string heartbeat = member(out, "inventory_heartbeat");
  EXPECT_EQ(member(heartbeat, "interval"), "\"6h0m0s\"");
  EXPECT_EQ(member(heartbeat, "enabled"), "true");
  EXPECT_EQ(member(member(out, "session_sync"), "interval"), "\"15m0s\"");
  EXPECT_EQ(member(member(out, "session_sync"), "enabled"), "false");
  EXPECT_TRUE(out.ends_with(",\"enforcement\":false}\n")) << out;
  EXPECT_FALSE(fs::exists(log));

  std::string alias;
  std::tie(code, alias, err) = Wispen("", "status --json --log-path " + log);
  ASSERT_EQ(code, 0) << err;
  EXPECT_EQ(alias, out);

  std::tie(code, out, err) =
      Wispen("WISPEN_INVENTORY_INTERVAL_SECONDS=3600", "endpoint status --json");
  ASSERT_EQ(code, 0) << err;
  EXPECT_EQ(member(member(out, "inventory_heartbeat"), "interval"), "\"1h0m0s\"");
}

TEST_F(StatusBlackBoxTest, EnforcementAndStoredSecrets) {
  fs::create_directories(root_ + "/home/.wispen/endpoint/enforcement/config.json");
  testutil::WriteFileOrDie(
      root_ + "/home/.wispen/endpoint/config.json",
      "{\"user_mode\":true,\"log_path\":\"" + root_ +
          "/home/.wispen/endpoint/logs/runtime.jsonl\",\"collector\":{\"config_path\":\"" + root_ +
          "/home/.wispen/endpoint/otelcol.yaml\"," + PickedPorts() + "},"
          "\"harnesses\":[\"claude\"],\"destinations\":{\"splunk_hec\":{\"endpoint\":"
          "\"https://splunk.example:8088\",\"token\":\"T0K\",\"index\":\"main\"}}}");
  auto [code, text, err] = Wispen("", "endpoint status");
  ASSERT_EQ(code, 0) << err;
  EXPECT_NE(text.find("\nEnforcement: on\n"), std::string::npos) << text;
  EXPECT_EQ(text.find("T0K"), std::string::npos) << text;
  std::string json;
  std::tie(code, json, err) = Wispen("", "endpoint status --json");
  ASSERT_EQ(code, 0) << err;
  EXPECT_EQ(json.find("T0K"), std::string::npos) << json;
  EXPECT_NE(json.find("\"splunk_hec\":{\"configured\":true,\"endpoint\":"
                      "\"https://splunk.example:8088\",\"index\":\"main\""),
            std::string::npos)
      << json;
  EXPECT_TRUE(json.ends_with(",\"enforcement\":true}\n")) << json;
}

TEST_F(StatusBlackBoxTest, RestrictedSystemLogAnOrdinaryAccountCannotRead) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run the command as another account";
  const std::string base = root_ + "/programdata/Wispen/Endpoint";
  const std::string log = base + "/logs/runtime.jsonl";
  testutil::WriteFileOrDie(
      base + "/config.json",
      "{\"user_mode\":false,\"log_path\":\"" + log + "\",\"collector\":{\"config_path\":\"" + base +
          "/otelcol.yaml\"," + PickedPorts() + "},\"harnesses\":[],"
          "\"log_access\":\"restricted\"}");
  // The marker the log's writers read: its files are 0640, owned by root.
  testutil::WriteFileOrDie(base + "/logs/.wispen-log-access", "restricted");
  testutil::WriteFileOrDie(log, "{\"event\":1}\n");
  ASSERT_EQ(::chmod(log.c_str(), 0640), 0);
  ASSERT_EQ(::chmod(root_.c_str(), 0755), 0);

  auto [code, out, err] = Wispen("", "endpoint status --system");
  ASSERT_EQ(code, 0) << err;
  EXPECT_NE(out.find("\nRuntime log access: restricted\n"), std::string::npos) << out;
  EXPECT_NE(out.find("\nLast event: present\n"), std::string::npos) << out;

  const std::string as_nobody = "setpriv --reuid=65534 --regid=65534 --clear-groups";
  std::tie(code, out, err) = Wispen("", "endpoint status --system", as_nobody);
  ASSERT_EQ(code, 0) << err;
  EXPECT_NE(out.find("\nLast event: unknown (this account cannot read the restricted log; run as "
                     "root)\n"),
            std::string::npos)
      << out;
}

// Every status view of an empty home and of one with some runtimes' hooks
// in place reads as the expected text: the hooks-only lines, the collector
// line and diagnostic and every hook row. The service and heartbeat lines
// come from the machine's service manager and are left out.
TEST_F(StatusBlackBoxTest, StatusViewsReadAsExpected) {
  if (auto own = testutil::EnterOwnNetwork(); !own) {
    GTEST_SKIP() << "needs a network namespace of its own: " << own.error().Message();
  }
  const std::string expected = std::string(WISPEN_SOURCE_DIR) + "/cmd/endpoint/testdata/status/";
  auto replace_all = [](std::string text, const std::string& from, const std::string& to) {
    for (size_t at = 0; (at = text.find(from, at)) != std::string::npos; at += to.size()) {
      text.replace(at, from.size(), to);
    }
    return text;
  };
  // The output with the test's folder as ROOT, the version as VERSION and
  // the machine's service lines left out.
  auto status_text = [&](const std::string& out) {
    std::string kept;
    size_t start = 0;
    for (size_t end; (end = out.find('\n', start)) != std::string::npos; start = end + 1) {
      std::string line = out.substr(start, end - start);
      if (line.starts_with("Service: ") || line.starts_with("Inventory heartbeat: ")) continue;
      if (line.starts_with("Wispen Endpoint Agent ")) line = "Wispen Endpoint Agent VERSION";
      kept += line + "\n";
    }
    return replace_all(kept, root_, "ROOT");
  };
  auto check = [&](const std::string& home_kind) {
    SCOPED_TRACE(home_kind);
    auto [code, out, err] = Wispen("", "status");
    ASSERT_EQ(code, 0) << err;
    EXPECT_EQ(status_text(out), testutil::ReadFileOrDie(expected + home_kind + "_status.txt"));
    std::string endpoint;
    std::tie(code, endpoint, err) = Wispen("", "endpoint status");
    ASSERT_EQ(code, 0) << err;
    EXPECT_EQ(endpoint, out);
    std::string json, endpoint_json;
    std::tie(code, json, err) = Wispen("", "status --json");
    ASSERT_EQ(code, 0) << err;
    std::tie(code, endpoint_json, err) = Wispen("", "endpoint status --json");
    ASSERT_EQ(code, 0) << err;
    EXPECT_EQ(endpoint_json, json);
    auto collector = json::MemberRaw(json, "collector");
    ASSERT_TRUE(collector && *collector) << json;
    EXPECT_EQ(replace_all(std::string(**collector), WISPEN_BINARY_DIR, "BUILD"),
              "{\"binary_path\":\"BUILD/cmd/wispen-otelcol\",\"config_path\":\"" + root_ +
                  "/home/.wispen/endpoint/otelcol.yaml\",\"grpc_port\":4317,\"http_port\":4318,"
                  "\"health_port\":13133,\"grpc_ready\":false,\"http_ready\":false,"
                  "\"health_ready\":false,\"message\":\"Collector ports are not listening\"}");
    std::tie(code, out, err) = Wispen("", "endpoint hooks status --all --user");
    ASSERT_EQ(code, 0) << err;
    EXPECT_EQ(replace_all(out, root_, "ROOT"),
              testutil::ReadFileOrDie(expected + home_kind + "_hooks_status.txt"));
    std::tie(code, out, err) = Wispen("", "endpoint hooks status --all --user --json");
    ASSERT_EQ(code, 0) << err;
    EXPECT_EQ(replace_all(out, root_, "ROOT"),
              testutil::ReadFileOrDie(expected + home_kind + "_hooks_status.json"));
  };
  check("empty");
  auto [code, out, err] =
      Wispen("", "endpoint hooks install --harness claude,cursor,goose,opencode,codex --user");
  ASSERT_EQ(code, 0) << out << err;
  check("some_hooks");
}

}  // namespace
}  // namespace wispen::cmd
