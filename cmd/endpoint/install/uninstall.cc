#include "cmd/endpoint/install/uninstall.h"

#include <fmt/core.h>

#include <algorithm>

#include "cmd/endpoint/flags.h"
#include "cmd/endpoint/hooks/hooks.h"
#include "cmd/endpoint/hooks/targets.h"
#include "cmd/endpoint/install/install.h"
#include "cmd/endpoint/install/onboarding.h"
#include "cmd/endpoint/install/plan.h"
#include "cmd/skills/skills.h"
#include "cmd/version.h"
#include "internal/endpoint/harness/harness.h"
#include "internal/endpoint/hooks/hooks.h"
#include "internal/endpoint/hooks/targets/targets.h"
#include "internal/endpoint/lifecycle/dashboards.h"
#include "internal/endpoint/lifecycle/detected.h"
#include "internal/endpoint/lifecycle/uninstall.h"
#include "runtimes/catalog/catalog.h"

namespace wispen::cmd {

namespace harness = endpoint::harness;
namespace lifecycle = endpoint::lifecycle;

std::function<Result<lifecycle::EndpointInstallResult>(const lifecycle::EndpointInstallOptions&)>
    endpointRepair =
        [](const lifecycle::EndpointInstallOptions& o) { return lifecycle::Repair(o); };

namespace {

// Every user-level hook, plug-in and extension of this endpoint still in
// place in any runtime the hook registry knows (whatever install put it
// there), taken out in place; then the handler copy they ran, unless one
// of them could not be removed. A runtime file that does not parse is left
// unchanged, kept in the report and fails the uninstall: its hooks, if it
// holds any, would still call the handler.
Status RemoveEndpointHooksEverywhere(const runtimelog::config::Config& cfg,
                                     lifecycle::UninstallReport& report) {
  bool all_removed = true;
  std::vector<std::string> refused;
  const std::vector<std::string> installed = installedHookTargets(cfg.user_mode, cfg.log_path);
  runtimes::catalog::ForEach([&](const runtimes::catalog::Descriptor& d) {
    const std::string target(d.hook_target);
    if (target.empty() ||
        std::find(installed.begin(), installed.end(), target) != installed.end()) {
      return;
    }
    if (auto broken = endpoint::hooks::BrokenTargetFile(
            target, std::string(endpoint::hooks::kLevelUser), cfg.log_path, cfg.user_mode)) {
      all_removed = false;
      refused.push_back(target);
      report.Kept.push_back(fmt::format(
          "{} hooks: Wispen cannot tell whether they are still there ({})",
          hookTargetDisplayName(target), broken->Message()));
    }
  });
  for (const std::string& target : installed) {
    auto removed =
        uninstallHookTarget(target, std::string(endpoint::hooks::kLevelUser), cfg.log_path, cfg.user_mode);
    if (removed) {
      report.Done.push_back(*removed);
    } else {
      all_removed = false;
      report.Kept.push_back(fmt::format("{} hooks: they could not be removed ({})",
                                        hookTargetDisplayName(target), removed.error()));
      if (refusedRuntimeFile(removed.error())) refused.push_back(target);
    }
  }
  lifecycle::RemoveHookHandler(cfg.user_mode, !all_removed, report);
  return refusedRuntimeFilesError(refused);
}

}  // namespace

Status runEndpointUninstall(cli::Command& c, const std::vector<std::string>&) {
  lifecycle::UninstallOptions keep;
  keep.KeepLogs = storedBool("keep-logs");
  keep.KeepConfig = storedBool("keep-config");
  keep.Purge = storedBool("purge");
  if (keep.Purge && (keep.KeepLogs || keep.KeepConfig)) {
    return Error(std::string(
        "--purge removes everything of Wispen's own; it cannot keep the logs or the "
        "configuration (drop --keep-logs and --keep-config, or --purge)"));
  }
  if (storedBool("dry-run")) return printPlannedActions(c.OutOrStdout(), plannedUninstallActions());
  // Read before the uninstall removes it: the hook lines name its log.
  const runtimelog::config::Config cfg = loadOrDefaultConfig();
  // The manifest that names the settings backups goes with the uninstall.
  const std::vector<std::string> backups = lifecycle::SettingsBackups(cfg.user_mode);
  lifecycle::UninstallReport report;
  // First, so that no dashboard writes its history store again after the
  // uninstall took it away.
  lifecycle::StopDashboards(cfg.user_mode, report);
  Status st = lifecycle::Uninstall(selectedUserMode(), selectedLogPath(), keep, &report);
  Status hooks_removed;
  if (keep.KeepConfig) {
    report.Kept.push_back("the runtimes' settings and hook files: --keep-config leaves them as they are");
  } else {
    hooks_removed = RemoveEndpointHooksEverywhere(cfg, report);
  }
  lifecycle::HandleSettingsBackups(backups, keep.Purge, report);
  // What stays of the endpoint's own folders, so nothing is left unsaid:
  // in user mode the hook handler's folders beside it go with the log.
  if (keep.Purge) {
    lifecycle::PurgeOwnFiles(cfg.user_mode, report);
  } else {
    lifecycle::ReportOwnStateLeft(cfg.user_mode, report);
    if (cfg.user_mode) {
      lifecycle::RemoveHookState(keep.KeepLogs, report);
      lifecycle::ReportHomeStateLeft(keep.KeepLogs, report);
    }
  }
  cli::Writer& out = c.OutOrStdout();
  if (st) out.Write("Endpoint service, config, and managed files removed.\n");
  for (const std::string& line : report.Done) out.Write(line + "\n");
  for (const std::string& line : report.Kept) out.Write("Left in place: " + line + "\n");
  if (!st) return st;
  return hooks_removed;
}

Status runEndpointRepair(cli::Command& c, const std::vector<std::string>&) {
  cli::Writer& out = c.OutOrStdout();
  cli::Writer& err = c.ErrOrStderr();
  const bool user_mode = selectedUserMode();

  // 1-3.
  std::vector<harness::Harness> found = discoverHarnesses();
  auto targets = harness::resolveEndpointTargets(storedString("install.harness"), found);
  if (!targets) return targets.error();
  reportEndpointTargetSelection(out, targets->otlp, targets->hooks, targets->skipped,
                                targets->auto_selected);
  auto kind = checkInstallFlags();
  if (!kind) return kind.error();
  warnMissingOTLPForwardHeaders(err);

  // 4.
  if (storedBool("dry-run")) {
    return printPlannedActions(out,
                               plannedInstallActions(true, *kind, targets->otlp, targets->hooks));
  }

  // 5-7.
  retryPendingOnboarding();
  auto options = endpointInstallOptions(*kind, targets->otlp, targets->hooks, targets->skipped,
                                        targets->auto_selected);
  if (!options) return options.error();
  // A port flag left at its default keeps the port the install recorded.
  for (auto [name, port] : {std::pair{"otlp-grpc-port", &options->GRPCPort},
                            std::pair{"otlp-http-port", &options->HTTPPort},
                            std::pair{"health-port", &options->HealthPort}}) {
    const cli::Flag* flag = c.LookupFlag(name);
    if (flag == nullptr || !flag->changed) *port = 0;
  }
  lifecycle::RuntimeFileJournal journal(user_mode);
  auto repaired = endpointRepair(*options);
  if (!repaired) return repaired.error();
  const lifecycle::EndpointInstallResult& r = *repaired;
  out.Write(fmt::format("Endpoint repaired. Manifest: {}\n", r.ManifestPath));

  // 8: the reports only warn.
  reportInstallOutcome(out, err, r);
  const Status hooks_installed = installHookTargetsFromEndpointInstall(out, out, err, targets->hooks);
  finishRuntimeFileJournal(out, err, journal);
  refreshAgentSkills(err, user_mode);
  return hooks_installed;
}

Status runEndpointDiscover(cli::Command& c, const std::vector<std::string>&) {
  cli::Writer& out = c.OutOrStdout();
  const bool all = storedBool("all");
  std::vector<harness::Harness> found = discoverHarnesses();
  std::vector<harness::Harness> detected;
  for (const auto& h : found) {
    if (h.Detected) detected.push_back(h);
  }
  if (storedBool("json")) {
    out.Write(harness::EncodeHarnesses(all ? found : detected) + "\n");
    return {};
  }
  for (const auto& h : all ? found : detected) {
    std::string line = fmt::format("{}: {}, telemetry={}", h.DisplayName,
                                   h.Detected ? "detected" : "not detected", h.TelemetryStatus);
    if (!h.ExecutablePath.empty()) line += ", path=" + h.ExecutablePath;
    out.Write(line + "\n");
    if (auto runtime = runtimes::catalog::Find(h.Name)) {
      if (std::string note = runtimes::catalog::ChannelGapsNote(*runtime); !note.empty()) {
        out.Write("  " + note + "\n");
      }
    }
  }
  if (detected.empty()) return {};
  return lifecycle::AppendDetectedEvents(loadOrDefaultConfig(), detected, kBuildVersion);
}

}  // namespace wispen::cmd
