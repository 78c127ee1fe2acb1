// The endpoint doctor's checks, one function each: configuration, collector,
// service, console-user configuration, harnesses, a runtime's own checks
// (its doctor row) and the network proxy.
#include "internal/endpoint/diagnostics/doctor/checks.h"

#include <fmt/chrono.h>

#include <filesystem>

#include "internal/consoleuser/consoleuser.h"
#include "internal/endpoint/diagnostics/doctor/doctor_row.h"
#include "internal/runtimelog/logscan/logscan.h"
#include "lib/regex/regex.h"
#include "lib/sys/sys.h"
#include "pkg/morvellanobserve/event/event.h"
#include "runtimes/catalog/catalog.h"

namespace wispen::endpoint::doctor {

namespace diag = endpoint::diagnostics;
namespace lc = endpoint::lifecycle;

namespace {

// The name of Claude's web application in the proxy's messages: its host.
std::string_view ClaudeWebAppName() {
  return runtimes::catalog::Describe(runtimes::catalog::Runtime::kClaudeWeb).web_host;
}

}  // namespace

std::string doctorRepairCommand(bool user_mode) {
  if (user_mode) return "wispen endpoint repair --user";
  return "wispen endpoint repair --system" + std::string(kDoctorAsRoot);
}

std::string rateChecks(const std::vector<Check>& checks) {
  std::string rating = "ok";
  for (const Check& c : checks) {
    if (c.Status == "fail") return "fail";
    if (c.Status == "warn" || c.Status == "unknown") rating = "warn";
  }
  return rating;
}

std::string actionForCheck(const Check& c, const lc::RuntimeLogSource& source) {
  const bool user_mode = source.EffectiveUserMode;
  if (c.Status == "unknown") {
    if (!user_mode) return "wispen endpoint doctor --system" + std::string(kDoctorAsRoot);
    return "check that this account owns " + c.Target + ", then run wispen endpoint doctor again";
  }
  const std::string& n = c.Name;
  if (n == "config" || n == "launchd_plist" || n == "collector_config" || n == "collector_health") {
    return doctorRepairCommand(user_mode);
  }
  if (n == "runtime_log") return "wispen endpoint doctor --fix";
  if (n == "runtime_log_source") {
    if (source.RequestedUserMode && !source.EffectiveUserMode) {
      return "stop the system collector or run wispen endpoint install --user";
    }
    return "review the requested and effective runtime log paths";
  }
  if (n == "runtime_log_permissions") {
    const std::string& ev = c.Evidence;
    if (ev == "acl_too_broad" || ev == "acl_missing_interactive_write") {
      return "wispen endpoint doctor --system --fix" + std::string(kDoctorAsRoot);
    }
    if (ev == "acl_unreadable") return "inspect the access control list on " + c.Target;
    if (ev == "runtime_log_missing" || ev == "missing_optional_file") {
      return "wispen endpoint doctor --fix";
    }
    if (ev == "acl_not_writable_by_user") return "grant your account write access to " + c.Target;
    // A system log opened to every account ("chmod 666") could be rewritten
    // or erased by any of them; the repair sets the shared log's access up
    // as it should be.
    if (!user_mode) return doctorRepairCommand(false);
    return "chmod 600 " + c.Target;
  }
  return "";
}

std::vector<Check> actionableChecks(const std::vector<Check>& diagnostics,
                                    const lc::RuntimeLogSource& source) {
  std::vector<Check> out = diagnostics;
  for (Check& c : out) {
    if (c.Action.empty()) c.Action = actionForCheck(c, source);
  }
  return out;
}

Check configValidationCheck(bool user_mode) {
  const std::string path = runtimelog::config::ConfigPath(user_mode).string();
  auto loaded = runtimelog::config::Load(user_mode);
  if (loaded) {
    return DoctorCheck("config_valid", path, "ok", "info", "endpoint config is valid",
                       "config_load_succeeded");
  }
  std::string action =
      errors::Is(loaded.error(), sys::ErrNotExist)
          ? diag::doctorInstallCommand(user_mode)
          : "fix the endpoint config JSON or run " + doctorRepairCommand(user_mode);
  return DoctorCheck("config_valid", path, "fail", "high", loaded.error().Message(),
                     "config_load_failed", std::move(action));
}

Check collectorCheck(const lc::EndpointStatus& status) {
  const bool user_mode = status.RuntimeLog.EffectiveUserMode;
  const auto& col = status.Collector;
  const std::string repair = doctorRepairCommand(user_mode);
  if (col.BinaryPath.empty()) {
    return DoctorCheck("collector_reachability", status.ConfigPath, "fail", "high", col.Message,
                       "collector_binary_missing", repair);
  }
  if (col.GRPCReady && col.HTTPReady) {
    return DoctorCheck("collector_reachability", status.ConfigPath, "ok", "info", col.Message,
                       "collector_ready");
  }
  if (col.GRPCReady || col.HTTPReady) {
    return DoctorCheck("collector_reachability", status.ConfigPath, "warn", "medium",
                       "only one OTLP receiver is listening", "collector_partially_ready", repair);
  }
  return DoctorCheck("collector_reachability", status.ConfigPath, "fail", "high", col.Message,
                     "collector_not_ready", repair);
}

Check serviceCheck(const lc::EndpointStatus& status) {
  const auto& svc = status.Service;
  const std::string repair = doctorRepairCommand(status.RuntimeLog.EffectiveUserMode);
  if (svc.Unknown) {
    return DoctorCheck("service", "", "unknown", "low", svc.Message, "service_state_unknown");
  }
  if (svc.Running) {
    return DoctorCheck("service", "", "ok", "info", svc.Message, "service_running");
  }
  if (svc.Loaded) {
    return DoctorCheck("service", "", "warn", "medium", svc.Message, "service_loaded_not_running",
                       repair);
  }
  return DoctorCheck("service", "", "warn", "medium", svc.Message, "service_not_loaded", repair);
}

bool targetsCollectorPort(std::string_view text, int64_t a, int64_t b) {
  static const regex::Regex* re = [] {
    auto compiled = regex::Regex::Compile(R"((?:127\.0\.0\.1|\[::1\]|localhost):(\d+))");
    return new regex::Regex(std::move(*compiled));
  }();
  for (const regex::Match& m : re->FindAllSubmatchIndex(text)) {
    if (m.size() < 4 || m[2] < 0) continue;
    std::string_view digits = text.substr(m[2], m[3] - m[2]);
    // Longer runs than any port are no port.
    if (digits.size() > 9) continue;
    int64_t port = 0;
    for (char ch : digits) port = port * 10 + (ch - '0');
    if (port == a || port == b) return true;
  }
  return false;
}

Result<std::vector<std::string>> consoleUserConfigPaths(const std::string& user,
                                                        const std::string& home) {
  if (home.empty()) return errors::Errorf("no home directory for {}", user);
  const std::filesystem::path h(home);
  std::vector<std::string> out;
  runtimes::catalog::ForEach([&](const runtimes::catalog::Descriptor& d) {
    if (d.user_endpoint_file.empty()) return;
    const std::filesystem::path p = h / std::string(d.user_endpoint_file);
    std::error_code ec;
    if (std::filesystem::exists(p, ec)) out.push_back(p.string());
  });
  return out;
}

std::pair<bool, std::string> consoleUserHarnessConfigured(const std::string& user,
                                                          const std::string& home,
                                                          const runtimelog::config::Config& cfg) {
  const int64_t grpc = cfg.collector.grpc_port != 0 ? cfg.collector.grpc_port : 4317;
  const int64_t http = cfg.collector.http_port != 0 ? cfg.collector.http_port : 4318;
  auto paths = consoleUserConfigPaths(user, home);
  if (!paths) return {false, paths.error().Message()};
  if (paths->empty()) return {false, "no agent runtime configuration found in " + home};
  for (const std::string& p : *paths) {
    auto text = sys::ReadFile(p);
    if (!text) continue;
    if (text->find("wispen-hooks") != std::string::npos ||
        targetsCollectorPort(*text, grpc, http)) {
      return {true, p};
    }
  }
  return {false, fmt::format("found {} runtime config file(s), none pointed at this collector",
                             paths->size())};
}

Check consoleUserConfigCheck(const std::function<runtimelog::config::Config()>& system_config) {
  auto user = consoleuser::activeConsoleUser();
  if (!user || !user->Found) {
    return DoctorCheck("console_user_configured", "", "warn", "medium",
                       "no logged-in user could be identified, so this endpoint may be collecting "
                       "for nobody; the collector is healthy either way",
                       "no_console_user",
                       "run 'wispen endpoint user-config repair-installed --system' as the user "
                       "whose sessions should be captured");
  }
  const runtimelog::config::Config cfg = system_config();
  auto [configured, detail] = consoleUserHarnessConfigured(user->Username, user->HomeDir, cfg);
  if (configured) {
    return DoctorCheck("console_user_configured", user->Username, "ok", "info",
                       user->Username + "'s agent runtime is configured",
                       "console_user_configured");
  }
  return DoctorCheck(
      "console_user_configured", user->Username, "fail", "high",
      user->Username +
          " has no agent runtime pointed at this collector, so their sessions are "
          "not being captured (" +
          detail + ")",
      "console_user_not_configured",
      "wispen endpoint user-config repair-installed --system" + std::string(kDoctorAsRoot));
}

std::string harnessAction(bool user_mode, const endpoint::harness::Harness& h) {
  const std::string& cap = h.Capability;
  const std::string hook_install = "wispen endpoint hooks install --harness " + h.Name;
  if (cap == "otel_env" || cap == "otel_config") return doctorRepairCommand(user_mode);
  if (cap == "admin_otel") {
    // An administrator's telemetry is set up by the runtime's integration.
    const auto r = runtimes::catalog::Find(h.Name);
    return fmt::format("wispen endpoint integrations {} setup",
                       r ? runtimes::catalog::Describe(*r).integration_command : h.Name);
  }
  if (cap == "session_log") {
    // A session-log runtime is read by its sync command.
    const auto r = runtimes::catalog::Find(h.Name);
    const std::string_view sync =
        r ? runtimes::catalog::Describe(*r).sync_command : std::string_view();
    return fmt::format("wispen endpoint {} sync",
                       sync.empty() ? runtimes::catalog::Describe(runtimes::catalog::Runtime::kFx)
                                          .sync_command
                                    : sync);
  }
  if (cap == "hooks+session_log" || cap == "hooks" || cap == "plugin") {
    // A runtime's own repair where its hook install alone does not help.
    const auto r = runtimes::catalog::Find(h.Name);
    const DoctorRow* row = r ? DoctorRowOf(*r) : nullptr;
    if (row && row->repair_action) {
      if (std::string own = row->repair_action(h); !own.empty()) return own;
    }
    return hook_install;
  }
  return "";
}

Check HarnessCheckWith(bool user_mode, const endpoint::harness::Harness& h,
                       const std::function<bool()>& observed) {
  if (!h.Detected) {
    return DoctorCheck("harness", h.Name, "ok", "info", "not installed", "not_installed");
  }
  if (h.TelemetryStatus != "enabled") {
    return DoctorCheck("harness", h.Name, "warn", "medium", h.Message, h.TelemetryStatus,
                       harnessAction(user_mode, h));
  }
  if (observed()) return DoctorCheck("harness", h.Name, "ok", "info", h.Message, "configured");
  return DoctorCheck("harness_observed", h.Name, "warn", "low",
                     "telemetry is configured but no matching event has been observed yet",
                     "configured_not_observed",
                     "run " + h.DisplayName + " or wispen endpoint test-event");
}

Check harnessCheck(const std::string& log_path, bool user_mode,
                   const endpoint::harness::Harness& h) {
  return HarnessCheckWith(
      user_mode, h, [&] { return runtimelog::logscan::HasRecentHarnessEvent(log_path, h.Name); });
}

std::optional<Check> RuntimeUsageCheck(const std::string& log_path, bool user_mode,
                                       runtimes::catalog::Runtime runtime) {
  const DoctorRow* row = DoctorRowOf(runtime);
  if (!row || !row->usage_check) return std::nullopt;
  std::optional<DoctorFinding> found = row->usage_check(log_path, doctorRepairCommand(user_mode));
  if (!found) return std::nullopt;
  return DoctorCheck(std::move(found->name), std::string(runtimes::catalog::Id(runtime)),
                     std::move(found->status), std::move(found->severity),
                     std::move(found->message), std::move(found->evidence),
                     std::move(found->action));
}

std::vector<Check> RuntimeDetectedChecks(const std::string& log_path,
                                         runtimes::catalog::Runtime runtime) {
  std::vector<Check> out;
  const DoctorRow* row = DoctorRowOf(runtime);
  if (!row || !row->detected_checks) return out;
  for (DoctorFinding& found : row->detected_checks(log_path)) {
    out.push_back(DoctorCheck(std::move(found.name), std::string(runtimes::catalog::Id(runtime)),
                              std::move(found.status), std::move(found.severity),
                              std::move(found.message), std::move(found.evidence),
                              std::move(found.action)));
  }
  return out;
}

Check netdCheck(const endpoint::netd::Status& s, std::chrono::system_clock::time_point now) {
  auto row = [](std::string status, std::string severity, std::string evidence, std::string message,
                std::string action = "") {
    return DoctorCheck("network_proxy", "com.wispen.endpoint.netd", std::move(status),
                       std::move(severity), std::move(message), std::move(evidence),
                       std::move(action));
  };
  std::vector<std::string> off;
  for (const auto& svc : s.services) {
    if (!svc.proxy) off.push_back(svc.name);
  }
  const std::string web(ClaudeWebAppName());
  if (s.disable_unfinished) {
    return row("warn", "medium", "netd_disable_unfinished",
               "wispen-netd is off, but its last disable could not put back every proxy setting "
               "or remove its CA's trust",
               "sudo wispen endpoint proxy disable --system");
  }
  if (!s.service.Running || !s.answering) {
    return row("fail", "high", "netd_not_running",
               "wispen-netd is enabled but not answering; Claude desktop and " + web +
                   " chats are not recorded",
               "sudo wispen endpoint repair --system");
  }
  if (!s.ca_trusted) {
    return row("fail", "high", "netd_ca_untrusted",
               "wispen-netd's certificate authority is no longer trusted, so apps refuse it and "
               "their chats are not recorded",
               "sudo wispen endpoint proxy enable --system");
  }
  if (!off.empty()) {
    std::string names;
    for (const auto& n : off) names += (names.empty() ? "" : ", ") + n;
    return row("warn", "medium", "netd_proxy_settings_missing",
               "these network services no longer use wispen-netd, so chats over them are not "
               "recorded: " +
                   names,
               "sudo wispen endpoint proxy enable --system");
  }
  if (s.state) {
    auto expiry = morvellanobserve::ParseTimestamp(s.state->ca.not_after);
    if (expiry) {
      const auto at =
          std::chrono::system_clock::time_point(std::chrono::seconds(expiry->unix_seconds));
      if (at - now < std::chrono::seconds(2592000)) {
        return row("warn", "medium", "netd_ca_expiring",
                   "wispen-netd's certificate authority expires on " +
                       fmt::format("{:%Y-%m-%d}", std::chrono::floor<std::chrono::seconds>(at)) +
                       "; disable and enable wispen-netd to make a new one",
                   "sudo wispen endpoint proxy disable --system && sudo wispen endpoint proxy "
                   "enable --system");
      }
    }
  }
  return row("ok", "info", "netd_running",
             "wispen-netd is recording Claude desktop and " + web + " chats");
}

}  // namespace wispen::endpoint::doctor
