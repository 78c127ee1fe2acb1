#include "cmd/endpoint/diagnostics/doctor.h"

#include <fmt/chrono.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <set>

#include "cmd/endpoint/diagnostics/diagnostics_detail.h"
#include "cmd/endpoint/diagnostics/doctor_json.h"
#include "cmd/endpoint/flags.h"
#include "cmd/endpoint/forwarders/spool.h"
#include "cmd/endpoint/hooks/targets.h"
#include "cmd/endpoint/install/plan.h"
#include "cmd/endpoint/status.h"
#include "cmd/git/git.h"
#include "internal/endpoint/diagnostics/bundle.h"
#include "internal/foreignfile/foreignfile.h"
#include "internal/runtimelog/logscan/logscan.h"
#include "lib/json/mapping.h"
#include "lib/sys/sys.h"
#include "lib/textquote/textquote.h"
#include "pkg/morvellanobserve/event/harness.h"
#include "runtimes/catalog/catalog.h"

namespace wispen::cmd {

namespace diag = endpoint::diagnostics;
namespace lc = endpoint::lifecycle;

namespace {

std::string DoctorTime(std::chrono::system_clock::time_point t) {
  return fmt::format("{:%Y-%m-%dT%H:%M:%SZ}", std::chrono::floor<std::chrono::seconds>(t));
}

}  // namespace

std::string EncodeDoctorResult(const doctorResult& r) { return json::Marshal(r); }

Check consoleUserConfigCheck() {
  return endpoint::doctor::consoleUserConfigCheck(
      [] { return loadConfigForMode(false, selectedLogPath()); });
}

doctorResult buildDoctorResult(const lc::EndpointStatus& status,
                               std::chrono::system_clock::time_point now) {
  const bool user_mode = status.RuntimeLog.EffectiveUserMode;
  const std::string& log = status.LogPath;
  doctorResult r;
  r.Checks.push_back(configValidationCheck(user_mode));
  for (Check& c : actionableChecks(status.Diagnostics, status.RuntimeLog)) {
    r.Checks.push_back(std::move(c));
  }
  r.Checks.push_back(collectorCheck(status));
  r.Checks.push_back(serviceCheck(status));
  if (!status.LastEvent.empty()) {
    r.Checks.push_back(DoctorCheck("last_event", log, "ok", "info", "runtime log has events",
                                   "last_event_present"));
  } else {
    r.Checks.push_back(DoctorCheck("last_event", log, "warn", "low",
                                   "runtime log has no events yet", "last_event_missing",
                                   "wispen endpoint test-event"));
  }
  if (!user_mode) r.Checks.push_back(consoleUserConfigCheck());
  // The runtimes detected, each once, in the order of the harness checks.
  std::vector<runtimes::catalog::Runtime> detected;
  // The log is read once for every runtime that asks, not once per runtime.
  std::optional<std::set<std::string>> logged;
  for (const auto& h : status.Harnesses) {
    r.Checks.push_back(HarnessCheckWith(user_mode, h, [&] {
      if (!logged) logged = runtimelog::logscan::HarnessNamesWithEvents(log);
      return !sys::TrimSpace(h.Name).empty() &&
             logged->contains(morvellanobserve::NormalizeHarnessName(h.Name));
    }));
    if (const auto runtime = runtimes::catalog::Find(h.Name);
        h.Detected && runtime && h.Name == runtimes::catalog::Id(*runtime) &&
        std::find(detected.begin(), detected.end(), *runtime) == detected.end()) {
      detected.push_back(*runtime);
    }
  }
  for (runtimes::catalog::Runtime runtime : detected) {
    if (auto check = RuntimeUsageCheck(log, user_mode, runtime)) {
      r.Checks.push_back(std::move(*check));
    }
  }
  for (runtimes::catalog::Runtime runtime : detected) {
    for (Check& c : RuntimeDetectedChecks(log, runtime)) r.Checks.push_back(std::move(c));
  }
  if (auto budget = gitHookBudgetCheck(log, now)) r.Checks.push_back(std::move(*budget));
  if (auto [key, applies] = diag::metadataHashKeyCheck(user_mode); applies) {
    r.Checks.push_back(std::move(key));
  }
  if (status.Netd) r.Checks.push_back(netdCheck(*status.Netd, now));
  std::vector<std::string> roots;
  if (auto cfg = runtimelog::config::Load(user_mode)) roots = cfg->workspace_spool_roots;
  if (auto spool = workspaceSpoolCheck(log, roots)) {
    r.Checks.push_back(DoctorCheck(spool->name, spool->target, spool->status, spool->severity,
                                   spool->message, spool->evidence, spool->action));
  }
  settleChecksForTheSetup(r, status);
  r.Status = rateChecks(r.Checks);
  r.GeneratedAt = DoctorTime(now);
  return r;
}

void settleChecksForTheSetup(doctorResult& r, const lc::EndpointStatus& status) {
  const bool user_mode = status.RuntimeLog.EffectiveUserMode;
  auto collector_install = [](const std::string& name) {
    return name == "config_valid" || name == "config" || name == "collector_config" ||
           name == "collector_reachability" || name == "collector_health" ||
           name == "launchd_plist" || name == "service" || name == "harness";
  };
  r.HooksOnly = hooksOnlyRuntimes(user_mode, status.LogPath);
  if (!r.HooksOnly.empty()) {
    // Hooks record with the defaults; the collector's pieces are not missing
    // but not part of this setup.
    for (Check& c : r.Checks) {
      if (!collector_install(c.Name) || c.Status == "ok") continue;
      c.Status = "ok";
      c.Severity = "info";
      c.Message = "not used by a hooks-only setup: " + c.Message;
      c.Evidence = "hooks_only_setup";
      c.Action.clear();
    }
    return;
  }
  // Nothing installed: the one missing configuration has one remedy, the
  // install, and is reported once.
  auto config = std::find_if(r.Checks.begin(), r.Checks.end(), [](const Check& c) {
    return c.Name == "config_valid" && c.Status == "fail" && c.Evidence == "config_load_failed";
  });
  std::error_code ec;
  if (config == r.Checks.end() || std::filesystem::exists(config->Target, ec) ||
      std::filesystem::exists(runtimelog::config::BaseDir(user_mode) / "install-manifest.json",
                              ec)) {
    return;
  }
  const std::string install = diag::doctorInstallCommand(user_mode);
  std::erase_if(r.Checks, [](const Check& c) { return c.Name == "config" && c.Status == "fail"; });
  for (Check& c : r.Checks) {
    if (collector_install(c.Name) && c.Status != "ok" && !c.Action.empty()) c.Action = install;
  }
}

void printDoctorChecks(cli::Writer& out, const std::vector<Check>& checks,
                       std::string_view status) {
  for (const Check& c : checks) {
    if (c.Status != status) continue;
    std::string line = c.Name + ": " + c.Status;
    if (!c.Target.empty()) line += " target=" + c.Target;
    if (!c.Message.empty()) line += " (" + c.Message + ")";
    if (!c.Action.empty()) line += " action=" + textquote::Quote(c.Action);
    line += "\n";
    out.Write(line);
  }
}

namespace {

// The runtime log the checks looked at (the last-event check's target).
std::string LogOfChecks(const doctorResult& r) {
  for (const Check& c : r.Checks) {
    if (c.Name == "last_event") return c.Target;
  }
  return "";
}

}  // namespace

Status printDoctorResult(cli::Writer& out, const doctorResult& r) {
  out.Print("Wispen endpoint doctor: {}\n", r.Status);
  printDoctorChecks(out, r.Checks, "fail");
  printDoctorChecks(out, r.Checks, "warn");
  printDoctorChecks(out, r.Checks, "unknown");
  auto plan = [&](std::string_view header, const std::vector<diag::plannedAction>& list) {
    if (list.empty()) return;
    out.Print("{}\n", header);
    for (const auto& a : list) printPlannedAction(out, a.Action, a.Target, a.Message);
  };
  plan("Applied fixes:", r.Fixes);
  plan("Skipped fixes:", r.Skipped);
  int failures = 0, warnings = 0;
  for (const Check& c : r.Checks) {
    if (c.Status == "fail") ++failures;
    if (c.Status == "warn" || c.Status == "unknown") ++warnings;
  }
  out.Print("Summary: {} failure(s), {} warning(s)\n", failures, warnings);
  if (r.Status == "ok") out.Write("All endpoint health checks passed.\n");
  if (!r.HooksOnly.empty()) {
    const bool events = std::any_of(r.Checks.begin(), r.Checks.end(), [](const Check& c) {
      return c.Name == "last_event" && c.Status == "ok";
    });
    out.Write(hooksOnlySetupLine(r.HooksOnly, LogOfChecks(r)) + "\n");
    out.Write(hooksOnlyNextStep(r.HooksOnly, events) + "\n");
  }
  return {};
}

Status runEndpointDoctor(cli::Command& c, const std::vector<std::string>&) {
  const bool user_mode = selectedUserMode();
  const std::string& log_path = selectedLogPath();
  const bool json = c.LookupFlag("json")->Bool();
  // One look at the machine: the status, the checks and the hooks-only
  // check read each runtime settings file once. A pass after the fixes
  // reads afresh.
  auto look = [&](lc::EndpointStatus& status, doctorResult& result) {
    foreignfile::ReadPass reads;
    status = getEndpointStatus(user_mode, log_path);
    result = buildDoctorResult(status, sys::Now());
  };
  lc::EndpointStatus status;
  doctorResult result;
  look(status, result);
  std::optional<Error> apply_err;
  if (storedBool("doctor.fix")) {
    diag::FixStatus fs;
    fs.LogPath = status.LogPath;
    fs.UserMode = status.RuntimeLog.EffectiveUserMode;
    fs.ServiceLoaded = status.Service.Loaded;
    fs.LogPathFlag = log_path;
    diag::FixPlan plan = diag::planDoctorFixes(result.Checks, fs);
    if (Status st = diag::applyDoctorFixes(plan.Fixes, plan.Skipped, fs); !st) {
      apply_err = st.error();
    }
    look(status, result);
    result.Fixes = std::move(plan.Fixes);
    result.Skipped = std::move(plan.Skipped);
  }
  cli::Writer& out = c.OutOrStdout();
  if (json) {
    out.Print("{}\n", EncodeDoctorResult(result));
  } else if (Status st = printDoctorResult(out, result); !st) {
    return st;
  }
  if (apply_err) return *apply_err;
  if (result.Status == "fail") return Error("endpoint health checks failed");
  return {};
}

}  // namespace wispen::cmd
