#include "cmd/endpoint/status.h"

#include <fmt/core.h>

#include "cmd/endpoint/connect.h"
#include "cmd/endpoint/dashboard/access.h"
#include "cmd/endpoint/flags.h"
#include "cmd/endpoint/forwarders/proxy.h"
#include "cmd/endpoint/hooks/targets.h"
#include "cmd/endpoint/sync/sessions.h"
#include "cmd/version.h"
#include "internal/foreignfile/foreignfile.h"
#include "internal/runtimelog/config/config.h"
#include "lib/json/writer.h"
#include "lib/sys/standin/platform.h"
#include "runtimes/catalog/catalog.h"

namespace wispen::cmd {

namespace fs = std::filesystem;
namespace lifecycle = endpoint::lifecycle;
namespace service = endpoint::service;

// Enforcement. ----------------------------------------------------------------

bool defaultEnforcementPlatformSupported() {
  return sys::standin::Platform() == sys::standin::kWindows;
}
std::function<bool()> enforcementPlatformSupported = defaultEnforcementPlatformSupported;
std::function<fs::path()> enforcementSystemBaseDir = [] {
  return runtimelog::config::SystemBaseDir();
};

bool userEnforcementOn() {
  return lifecycle::EnforcementMarkerPresent(runtimelog::config::BaseDir(true));
}

bool enforcementOn() {
  return userEnforcementOn() || lifecycle::EnforcementMarkerPresent(enforcementSystemBaseDir());
}

std::string enforcementStatusLine() {
  if (enforcementOn()) return "Enforcement: on";
  return enforcementPlatformSupported() ? "Enforcement: off" : "";
}

Status printEnforcementOnOrOff(cli::Writer& out, bool json) {
  const bool on = enforcementOn();
  out.Write(json ? fmt::format("{{\"enabled\":{}}}\n", on)
                 : fmt::format("Enforcement:   {}\n", on ? "on" : "off"));
  return {};
}

Status runEndpointEnforcement(cli::Command& c, const std::vector<std::string>& args) {
  if (!args.empty() && args[0] == "status") {
    bool json = false;
    for (size_t i = 1; i < args.size(); ++i) json = json || args[i] == "--json";
    return printEnforcementOnOrOff(c.OutOrStdout(), json);
  }
  c.OutOrStdout().Write(c.HelpString());
  return {};
}

// Status lines. ---------------------------------------------------------------

namespace {

std::string LoadedRunning(const service::Status& s) {
  return s.Unknown ? "unknown" : fmt::format("loaded={} running={}", s.Loaded, s.Running);
}

// " (why)" for a service that is not loaded and says why.
std::string NotLoadedReason(const service::Status& s) {
  return !s.Loaded && !s.Message.empty() ? " (" + s.Message + ")" : "";
}

}  // namespace

std::string inventoryHeartbeatStatusLine(const lifecycle::InventoryHeartbeatStatus& s) {
  if (!s.Enabled) return "Inventory heartbeat: disabled in config";
  return fmt::format(
      "Inventory heartbeat: scheduled every {}; job loaded={} running={}{}; last "
      "emitted {}",
      s.Interval, s.Job.Loaded, s.Job.Running, NotLoadedReason(s.Job),
      s.LastEmittedAt.empty() ? "never" : s.LastEmittedAt);
}

std::string scriptForwarderStatusLine(const service::Status& s) {
  std::string name = s.Label;
  if (name == "com.wispen.endpoint.s3-forwarder") name = "S3 forwarder";
  if (name == "com.wispen.endpoint.gcs-forwarder") name = "GCS forwarder";
  if (name == "com.wispen.endpoint.falcon-forwarder") name = "Falcon LogScale forwarder";
  return name + ": " + LoadedRunning(s) + NotLoadedReason(s);
}

std::string sentinelForwarderStatusLine(const lifecycle::SentinelStatus& s) {
  std::string line = "Sentinel forwarder: " + LoadedRunning(s.Service) + NotLoadedReason(s.Service);
  if (!s.LastProblem.empty()) line += "; Vector last reported: " + s.LastProblem;
  return line;
}

std::string defaultManagedIngestStatusLine(const lifecycle::ManagedIngestStatus& s) {
  return managedIngestStatusLine(s);
}
std::function<std::string(const lifecycle::ManagedIngestStatus&)> managedIngestStatusLineHook =
    defaultManagedIngestStatusLine;

// The status command. ---------------------------------------------------------

std::function<lifecycle::EndpointStatus(bool, const std::string&)> getEndpointStatus =
    [](bool user_mode, const std::string& log_path) {
      return lifecycle::GetStatus(user_mode, log_path);
    };

namespace {

// On Linux and macOS the missing right is the superuser's.
constexpr const char* kPrivilegedShell = "as root";

}  // namespace

std::string unknownStatusHint(bool user_mode) {
  return fmt::format(
      "Some checks are unknown because this account cannot read them; run `{}` {} for a full "
      "status.",
      user_mode ? "wispen endpoint status" : "wispen endpoint status --system", kPrivilegedShell);
}

std::string statusNextStepHint(const lifecycle::EndpointStatus& s) {
  switch (lifecycle::NextStepOf(s)) {
    case lifecycle::StatusNextStep::kInstall:
      return "Run wispen endpoint install to configure Wispen";
    case lifecycle::StatusNextStep::kDoctor:
      return "Run wispen endpoint doctor for details";
    case lifecycle::StatusNextStep::kNone:
      break;
  }
  return "";
}

std::string hooksOnlySetupLine(const std::vector<std::string>& runtimes,
                               const std::string& log_path) {
  std::string names;
  for (const std::string& r : runtimes) names += (names.empty() ? "" : ", ") + r;
  return fmt::format(
      "Setup: hooks only ({} hooks record into {}); no collector is installed, so OpenTelemetry "
      "data (token counts, costs) is not collected",
      names, log_path);
}

std::string hooksOnlyNextStep(const std::vector<std::string>& runtimes, bool has_events) {
  if (!has_events) {
    return "Next step: start a new " + runtimes.front() +
           " session; its tool calls are recorded as they happen.";
  }
  return "Next step: none needed; run `wispen endpoint install` if you also want OpenTelemetry "
         "data.";
}

Status writeEndpointStatus(cli::Writer& out, const lifecycle::EndpointStatus& s) {
  const bool user_mode = s.RuntimeLog.RequestedUserMode;
  auto line = [&out](const std::string& text) { out.Write(text + "\n"); };
  const std::vector<std::string> hooks_only =
      hooksOnlyRuntimes(s.RuntimeLog.EffectiveUserMode, s.LogPath);
  line("Wispen Endpoint Agent " + s.Version);
  if (lifecycle::StatusHasUnknownParts(s)) line(unknownStatusHint(user_mode));
  line("Config: " + s.ConfigPath);
  line("Runtime log: " + s.LogPath);
  if (!s.RuntimeLog.Warning.empty()) line("Runtime log source: " + s.RuntimeLog.Warning);

  std::string collector =
      fmt::format("Collector: grpc={} http={}", s.Collector.GRPCReady, s.Collector.HTTPReady);
  if (!s.Collector.Message.empty()) collector += " (" + s.Collector.Message + ")";
  line(collector);
  std::string service_line = "Service: " + LoadedRunning(s.Service);
  if (!s.Service.Message.empty()) service_line += " (" + s.Service.Message + ")";
  line(service_line);

  for (const auto& h : s.Harnesses) {
    if (h.Detected) {
      line(fmt::format("Harness: {} {} telemetry={}", h.DisplayName, h.Version, h.TelemetryStatus));
      if (auto runtime = runtimes::catalog::Find(h.Name)) {
        if (std::string note = runtimes::catalog::ChannelGapsNote(*runtime); !note.empty()) {
          line("  " + note);
        }
      }
    }
  }
  if (!hooks_only.empty()) line(hooksOnlySetupLine(hooks_only, s.LogPath));
  for (const auto& check : s.Diagnostics) {
    if (check.Status == "ok") continue;
    if (!hooks_only.empty() && lifecycle::CollectorInstallCheck(check.Name)) continue;
    line(fmt::format("Diagnostic: {} {} ({})", check.Name, check.Status, check.Message));
    if (auto action = sys::TrimSpace(check.Action); !action.empty()) {
      line("  -> " + std::string(action));
    }
  }
  if (!s.LogAccess.empty()) line("Runtime log access: " + s.LogAccess);
  line(dashboardStatusLine(s.Dashboard, s.DashboardError));
  if (!s.LastEvent.empty()) {
    line("Last event: present");
  } else if (lifecycle::LastEventUnreadable(s)) {
    line(fmt::format("Last event: unknown (this account cannot read the restricted log; run {})",
                     kPrivilegedShell));
  } else {
    line("Last event: none");
  }
  for (const auto& f : s.ScriptForwarders) line(scriptForwarderStatusLine(f));
  if (s.SentinelForwarder) line(sentinelForwarderStatusLine(*s.SentinelForwarder));
  if (s.Netd) line(netdStatusLine(*s.Netd));
  if (s.ManagedIngest.Enabled || !s.ManagedIngest.Message.empty() ||
      (user_mode && s.ScriptForwarders.empty() && !s.SentinelForwarder)) {
    if (std::string cloud = managedIngestStatusLineHook(s.ManagedIngest); !cloud.empty()) line(cloud);
  }
  if (std::string enforcement = enforcementStatusLine(); !enforcement.empty()) line(enforcement);
  line(inventoryHeartbeatStatusLine(s.InventoryHeartbeat));
  line(sessionSyncStatusLine(SessionSyncStatus{s.SessionSync.Enabled, s.SessionSync.Interval,
                                               s.SessionSync.Job.Loaded,
                                               s.SessionSync.Job.Message}));
  if (!hooks_only.empty()) {
    line(hooksOnlyNextStep(hooks_only, !s.LastEvent.empty()));
  } else if (std::string hint = statusNextStepHint(s); !hint.empty()) {
    line(hint);
  }
  return {};
}

namespace {

// A configuration that is there but does not decode fails the command once
// the status is shown: every other command would refuse it too.
Status UnreadableConfigFailure(const lifecycle::EndpointStatus& s) {
  for (const auto& check : s.Diagnostics) {
    if (check.Name == "config" && check.Evidence == "config_invalid") {
      return errors::New(check.Message);
    }
  }
  return {};
}

}  // namespace

Status runEndpointStatus(cli::Command& c, const std::vector<std::string>&) {
  // Discovery, the diagnostics and the hooks-only check look at the same
  // runtime settings files: each is read once for the whole report.
  foreignfile::ReadPass reads;
  lifecycle::EndpointStatus s = getEndpointStatus(selectedUserMode(), selectedLogPath());
  if (std::string_view edition = kBuildEdition; edition != "community") s.Edition = edition;
  if (!storedBool("json")) {
    if (Status st = writeEndpointStatus(c.OutOrStdout(), s); !st) return st;
    return UnreadableConfigFailure(s);
  }
  json::Writer w;
  w.BeginObject();
  lifecycle::WriteEndpointStatusMembers(w, s);
  w.Key("enforcement");
  w.Bool(enforcementOn());
  w.EndObject();
  c.OutOrStdout().Write(w.str() + "\n");
  return UnreadableConfigFailure(s);
}

}  // namespace wispen::cmd
