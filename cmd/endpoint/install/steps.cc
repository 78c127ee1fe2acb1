// The steps of `wispen endpoint install` and what it reports after each, and
// the install funnel analytics.
#include <fmt/core.h>
#include <unistd.h>

#include <algorithm>
#include <sstream>

#include "cmd/endpoint/connect.h"
#include "cmd/endpoint/dashboard/access.h"
#include "cmd/endpoint/flags.h"
#include "cmd/endpoint/forwarders/proxy.h"
#include "cmd/endpoint/hooks/hooks.h"
#include "cmd/endpoint/install/install.h"
#include "cmd/endpoint/install/onboarding.h"
#include "internal/endpoint/harness/configure.h"
#include "internal/endpoint/lifecycle/funnel.h"
#include "internal/endpoint/lifecycle/logaccess.h"
#include "internal/endpoint/service/service.h"
#include "internal/telemetry/telemetry.h"
#include "lib/shell/quote.h"

extern char** environ;

namespace wispen::cmd {

namespace harness = endpoint::harness;
namespace lifecycle = endpoint::lifecycle;

namespace {

void Capture(std::string_view event, json::Value props) {
  if (installCapture) {
    installCapture(event, std::move(props));
  } else {
    telemetry::Capture(event, std::move(props));
  }
}

std::vector<std::string> ProcessEnvironment() {
  std::vector<std::string> out;
  for (char** e = environ; e && *e; ++e) out.emplace_back(*e);
  return out;
}

std::string Joined(const std::vector<std::string>& items, std::string_view sep) {
  std::string out;
  for (const auto& s : items) {
    if (!out.empty()) out += sep;
    out += s;
  }
  return out;
}

}  // namespace

// Funnel analytics. ----------------------------------------------------------

bool defaultInstallManifestPresent(bool user_mode) {
  auto m = lifecycle::ReadManifest(user_mode);
  if (m) return true;
  return !errors::Is(m.error(), sys::ErrNotExist);
}

bool firstInstallForDevice(const onboarding::Profile& p, bool user_mode) {
  if (p.Prompted()) return false;
  if (installManifestPresent(user_mode)) return false;
  bool before = installedBefore ? installedBefore() : telemetry::InstalledBefore();
  return !before;
}

std::string installSetupPath(const onboarding::Profile& p, bool user_mode) {
  return lifecycle::InstallSetupPath(
      sys::GetenvOr("WISPEN_INSTALL_SOURCE"),
      {.ci = [] { return onboarding::IsCIEnvironment(onboarding::ProcessEnv); },
       .wizard_runs = [&] { return onboardingWizardPlan(p, user_mode).run; },
       .agent_without_terminal =
           [] {
             return telemetry::InvokingAgent(ProcessEnvironment()) != "none" &&
                    !onboardingIsTTY();
           }});
}

installTelemetry startInstallTelemetry(const std::vector<harness::Harness>& h, bool user_mode) {
  onboarding::Profile p = loadOnboardingProfile();
  installTelemetry t;
  t.started = installClock();
  t.first = firstInstallForDevice(p, user_mode);
  t.user_mode = user_mode;
  Capture(lifecycle::kInstallStartedEvent,
          lifecycle::InstallStartedProperties(installSetupPath(p, user_mode), h, t.first));
  return t;
}

void installTelemetry::completed(bool connected_by_install,
                                 const sessionsweep::BackfillResult* backfill,
                                 const std::vector<std::string>& otlp,
                                 const std::vector<std::string>& hooks,
                                 const std::vector<harness::skippedEndpointTarget>&, bool) const {
  lifecycle::InstallCompletion done;
  done.connected = !destinationAskable(user_mode);
  done.connected_by_install = connected_by_install;
  done.otlp = otlp;
  done.hooks = hooks;
  done.backfill_sessions = backfill ? static_cast<int64_t>(backfill->Sessions.size()) : 0;
  done.duration =
      std::chrono::duration_cast<std::chrono::milliseconds>(installClock() - started);
  done.first = first;
  Capture(lifecycle::kInstallCompletedEvent, lifecycle::InstallCompletedProperties(done));
  auto at = installClock();
  if (recordInstalled) {
    (void)recordInstalled(at);
  } else {
    (void)telemetry::RecordInstalled(at);
  }
}

// Steps and reports. ---------------------------------------------------------

sessionsweep::BackfillResult defaultRunInstallBackfill(const std::string& log_path,
                                                       bool user_mode) {
  return sessionsweep::RunEndpointBackfillLocked(log_path, user_mode, std::chrono::minutes(10), 0);
}

Status defaultConnectEndpoint(cli::Command& c, bool user_mode, const std::string& log_path,
                              bool backfill_ran, cloudSummary* summary) {
  return connectEndpointFor(c, user_mode, log_path, backfill_ran, summary);
}

Result<lifecycle::EndpointInstallOptions> endpointInstallOptions(
    const std::string& service_kind, const std::vector<std::string>& otlp,
    const std::vector<std::string>&, const std::vector<harness::skippedEndpointTarget>&, bool) {
  lifecycle::EndpointInstallOptions o;
  o.UserMode = selectedUserMode();
  o.LogPath = selectedLogPath();
  o.Harnesses = otlp;
  o.GRPCPort = storedInt("otlp-grpc-port");
  o.HTTPPort = storedInt("otlp-http-port");
  o.HealthPort = storedInt("health-port");
  o.CollectorPath = storedString("collector");
  o.Start = !storedBool("no-start");
  o.IncludeRuntimeMetrics = storedBool("include-runtime-metrics");
  o.IncludeCodexSpans = storedBool("include-codex-spans");
  o.ClaudeCaptureModelContext = storedBool("claude-capture-model-context");
  auto hec = [](runtimelog::config::HECDestination d, std::string_view source,
                std::string_view sourcetype) -> std::optional<runtimelog::config::HECDestination> {
    if (d.endpoint.empty() && d.token.empty() && d.index.empty() && d.source == source &&
        d.sourcetype == sourcetype && !d.insecure_skip_verify && d.ca_file.empty()) {
      return std::nullopt;
    }
    return d;
  };
  o.SplunkHEC = hec(splunkHECOptions(), "wispen-endpoint-agent", "wispen:endpoint");
  o.FalconHEC = hec(falconHECOptions(), "wispen-endpoint-agent", "json");
  auto forward = otlpForwardOptions();
  if (!forward) return forward.error();
  o.OTLPForward = *forward;
  o.ServiceKind = service_kind;
  std::string access(sys::TrimSpace(storedString("log-access")));
  std::transform(access.begin(), access.end(), access.begin(),
                 [](unsigned char ch) { return static_cast<char>(std::tolower(ch)); });
  o.LogAccess = access;
  o.LogReaders = storedList("log-readers");
  auto sync = storedSessionSyncOption();
  if (!sync) return sync.error();
  o.SessionSync = *sync;
  auto dashboard = dashboardSwitchOption();
  if (!dashboard) return dashboard.error();
  o.Dashboard = *dashboard;
  return o;
}

std::string otlpForwardFlags(const runtimelog::config::OTLPForward& f) {
  std::vector<std::string> parts;
  parts.push_back("--otlp-forward-endpoint " + shell::shellQuote(f.endpoint));
  if (!f.protocol.empty() && f.protocol != "grpc") {
    parts.push_back("--otlp-forward-protocol " + f.protocol);
  }
  if (!f.harnesses.empty() &&
      Joined(f.harnesses, ",") != Joined(runtimelog::config::DefaultOTLPForwardHarnesses(), ",")) {
    parts.push_back("--otlp-forward-harness " + shell::shellQuote(Joined(f.harnesses, ",")));
  }
  if (f.insecure) parts.push_back("--otlp-forward-insecure");
  if (f.insecure_skip_verify) parts.push_back("--otlp-forward-insecure-skip-verify");
  if (!f.ca_file.empty()) parts.push_back("--otlp-forward-ca-file " + shell::shellQuote(f.ca_file));
  for (const auto& name : f.header_names) {
    parts.push_back("--otlp-forward-header " + shell::shellQuote(name + "=<value>"));
  }
  return Joined(parts, " ");
}

void warnMissingOTLPForwardHeaders(cli::Writer& warnings) {
  auto flags = otlpForwardOptions();
  if (flags && flags->has_value()) return;
  const bool user_mode = selectedUserMode();
  auto cfg = runtimelog::config::Load(user_mode);
  if (!cfg || !cfg->destinations || !cfg->destinations->otlp_forward) return;
  const auto& f = *cfg->destinations->otlp_forward;
  if (!f.enabled || !f.headers_missing) return;
  warnings.Write(fmt::format(
      "Warning: the OTLP forward to {} names headers ({}) whose values are missing ({} was "
      "removed), so it sends without them. Set the forward again with all its flags:\n  {}\n",
      f.endpoint, Joined(f.header_names, ", "),
      runtimelog::config::OTLPForwardSecretsPath(user_mode).string(), otlpForwardFlags(f)));
}

void reportEndpointTargetSelection(cli::Writer& out, const std::vector<std::string>& otlp,
                                   const std::vector<std::string>& hooks,
                                   const std::vector<harness::skippedEndpointTarget>& skipped,
                                   bool automatic) {
  if (!automatic) return;
  std::vector<std::string> names;
  for (const auto* list : {&otlp, &hooks}) {
    for (const auto& n : *list) {
      if (std::find(names.begin(), names.end(), n) == names.end()) names.push_back(n);
    }
  }
  if (names.empty()) {
    out.Write(
        "No automatically installable runtimes were detected; no runtime integrations will be "
        "configured.\n");
  } else {
    out.Write(
        fmt::format("Automatically configuring detected runtimes: {}\n", Joined(names, ", ")));
  }
  for (const auto& s : skipped) {
    out.Write(
        fmt::format("Detected {} but skipped automatic configuration: {}.\n", s.Name, s.Reason));
  }
}

Status installHookTargetsFromEndpointInstall(cli::Writer& report, cli::Writer& notes,
                                             cli::Writer& warnings,
                                             const std::vector<std::string>& hooks) {
  if (hooks.empty()) return {};
  runtimelog::config::Config cfg = loadOrDefaultConfig();
  std::vector<std::string> failed;
  std::vector<std::string> refused;
  for (const auto& target : hooks) {
    if (auto st = installEndpointHookTargetTo(report, notes, target, cfg, "user"); !st) {
      warnings.Write(fmt::format("Warning: {} hooks were not installed: {}\n", target, st.error()));
      failed.push_back(target);
      if (refusedRuntimeFile(st.error())) refused.push_back(target);
    }
  }
  if (!failed.empty()) {
    warnings.Write(fmt::format(
        "The endpoint is installed without them. Retry with: wispen endpoint hooks install "
        "--harness {}\n",
        Joined(failed, ",")));
  }
  return refusedRuntimeFilesError(refused);
}

void finishRuntimeFileJournal(cli::Writer& out, cli::Writer& warnings,
                              lifecycle::RuntimeFileJournal& journal) {
  for (const auto& change : journal.Changes()) {
    std::vector<std::string> settings =
        harness::ChangedSettings(change.Path, change.Before, change.After);
    if (settings.empty()) continue;
    out.Write(fmt::format("Changed in {}: {}\n", change.Path, Joined(settings, ", ")));
  }
  if (Status st = journal.Record(); !st) {
    warnings.Write(fmt::format(
        "Warning: could not record the runtime files this install changed ({}); an uninstall "
        "will only take Wispen's entries out of them.\n",
        st.error()));
  }
}

std::string installNextStep(const lifecycle::RuntimeFileJournal& journal, bool connected) {
  if (journal.Changes().empty()) {
    return "Next step: run `wispen status` to see what is being recorded.";
  }
  return std::string(
             "Next step: start a new session of your agents (sessions already open keep "
             "their old settings), then run `wispen status`") +
         (connected ? "." : " to see it recorded.");
}

void reportSessionSyncJob(cli::Writer& out, const lifecycle::EndpointInstallResult& r) {
  if (!r.SessionSyncJobUnit.empty()) {
    out.Write(fmt::format("Scheduled session sync job: {}\n", r.SessionSyncJobUnit));
  } else if (!r.SessionSyncJobProblem.empty()) {
    out.Write(
        fmt::format("Scheduled session sync job not installed: {}\n", r.SessionSyncJobProblem));
  }
}

void reportExcerptPlanError(cli::Writer& warnings, const lifecycle::EndpointInstallResult& r) {
  if (r.ExcerptPlanError.empty()) return;
  warnings.Write(fmt::format("warning: {}\n", r.ExcerptPlanError));
  warnings.Write(
      "warning: past the first 4 KB of a prompt, tool description, tool result or command "
      "output, Wispen's writers keep only what an older plan, or the plan of the built-in rules, "
      "matches; fix the cause and run `wispen endpoint repair`.\n");
}

void printLingerGap(cli::Writer& warnings, const lifecycle::EndpointInstallResult& r) {
  const auto& l = r.Linger;
  if (!l.Applicable || l.Enabled) return;
  warnings.Write(l.Remediation.empty()
                     ? "Warning: could not verify that collection survives logout.\n"
                     : "Warning: the collector is running, but collection will stop when this "
                       "user logs out.\n");
  if (!l.Detail.empty()) warnings.Write(fmt::format("Detail: {}\n", l.Detail));
  if (!l.Remediation.empty()) {
    warnings.Write(fmt::format("To keep collecting after logout, run: {}\n", l.Remediation));
  }
}

void reportManagedForwarder(cli::Writer& out, cli::Writer& warnings,
                            const std::optional<lifecycle::ManagedForwarderResult>& r) {
  if (!r || !r->Skipped.empty()) return;
  if (!r->Warning.empty()) {
    warnings.Write("Warning: " + endpoint::morvellan::Message(*r) + "\n");
    return;
  }
  if (r->Unchanged && !r->Restarted) return;
  if (std::string msg = endpoint::morvellan::Message(*r); !msg.empty()) out.Write(msg + "\n");
}

void reportSentinelForwarder(cli::Writer& out, cli::Writer& warnings,
                             const std::optional<lifecycle::SentinelReconcileResult>& r) {
  if (!r || r->Skipped) return;
  if (!r->Warning.empty()) {
    warnings.Write(fmt::format("Warning: Sentinel forwarder: {}\n", r->Warning));
  } else if (r->NotStarted) {
    out.Write("Sentinel forwarder: registered, not started\n");
  } else if (r->Unchanged) {
    out.Write("Sentinel forwarder: running, unchanged\n");
  } else {
    out.Write("Sentinel forwarder: restarted\n");
  }
}

Result<endpoint::service::Kind> checkInstallFlags() {
  auto kind = endpoint::service::ParseKind(storedString("service"));
  if (!kind) return kind.error();
  if (auto forward = otlpForwardOptions(); !forward) return forward.error();
  if (auto sync = storedSessionSyncOption(); !sync) return sync.error();
  if (auto dashboard = dashboardSwitchOption(); !dashboard) return dashboard.error();
  return *kind;
}

void reportInstallOutcome(cli::Writer& out, cli::Writer& warnings,
                          const lifecycle::EndpointInstallResult& r) {
  reportSessionSyncJob(out, r);
  std::ostringstream access;
  lifecycle::reportLogAccess(access, r);
  out.Write(access.str());
  reportManagedForwarder(out, warnings, r.ManagedForwarder);
  reportSentinelForwarder(out, warnings, r.SentinelForwarder);
  reportNetd(out, warnings, r.Netd);
  printLingerGap(warnings, r);
  reportExcerptPlanError(warnings, r);
}

}  // namespace wispen::cmd
