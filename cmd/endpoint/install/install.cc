// `wispen endpoint install`: the command that runs the steps of
// cmd/endpoint/install/steps.cc and finishes the cloud setup.
#include "cmd/endpoint/install/install.h"

#include <fmt/core.h>
#include <unistd.h>

#include <algorithm>
#include <set>
#include <sstream>

#include "cmd/account/account.h"
#include "cmd/endpoint/flags.h"
#include "cmd/endpoint/install/onboarding.h"
#include "cmd/endpoint/install/plan.h"
#include "cmd/skills/skills.h"
#include "internal/auth/auth.h"
#include "pkg/morvellanobserve/event/metadata.h"

namespace wispen::cmd {

namespace harness = endpoint::harness;
namespace lifecycle = endpoint::lifecycle;

namespace {

// Swallows everything: the report writer of an install that connects for
// the wizard.
class DiscardWriter : public cli::Writer {
 public:
  void Write(std::string_view) override {}
};

void showDashboard(cli::Command& c, const cloudSummary& summary) {
  std::string address =
      summary.dashboardURL.empty() ? auth::DashboardHomeURL("") : summary.dashboardURL;
  c.OutOrStdout().Write(fmt::format(
      "Dashboard: {}{}\n", address,
      summary.uploading > 0 ? " (your recent sessions appear within a minute)"
                            : " (sessions appear within about 15 seconds of agent activity)"));
  if (storedBool("no-browser")) return;
  if (!sys::GetenvOr("SSH_CONNECTION").empty() || !sys::GetenvOr("SSH_TTY").empty()) return;
  Status display = onboardingDisplayCheck ? onboardingDisplayCheck() : auth::CheckDisplay();
  if (!display) return;
  if (openDashboardBrowser) {
    (void)openDashboardBrowser(address);
  } else {
    (void)auth::OpenBrowser(address);
  }
}

bool finishCloudSetup(cli::Command& c, bool wizard_connect, bool cloud_mcp, bool connect,
                      cloudSummary* summary, const std::string& log_path, bool backfill_ran) {
  cli::Writer& out = c.OutOrStdout();
  cli::Writer& err = c.ErrOrStderr();
  const bool user_mode = selectedUserMode();
  if (!connect) {
    if (cloud_mcp) connectCloudMCPFromOnboarding(out, err, false);
    return false;
  }
  out.Write("\n");
  Status st = connectEndpoint(c, user_mode, log_path, backfill_ran, summary);
  if (st) {
    recordDestinationMorvellan(err);
    if (summary) showDashboard(c, *summary);
    if (cloud_mcp) {
      connectCloudMCPFromOnboarding(out, err, summary != nullptr);
    } else if (wizard_connect) {
      out.Write(
          "To let your agents search this history through Wispen Cloud MCP, run `wispen mcp "
          "connect`.\n");
    }
    return true;
  }
  if (summary) {
    out.Write(
        "Wispen is installed on this machine, but it is not connected to Wispen Cloud yet.\n");
    out.Write(summary->backfill.str());
  }
  err.Write(fmt::format(
      "wispen: managed ingest was not connected ({}). Run `wispen endpoint connect` to try "
      "again.\n",
      st.error()));
  if (cloud_mcp) {
    err.Write(
        "wispen: Wispen Cloud MCP was not registered either; run `wispen mcp connect` once the "
        "endpoint is connected.\n");
  }
  return false;
}

}  // namespace

Status runEndpointInstall(cli::Command& c, const std::vector<std::string>&) {
  cli::Writer& out = c.OutOrStdout();
  cli::Writer& err = c.ErrOrStderr();
  const bool user_mode = selectedUserMode();

  // 1-3: discovery, target resolution and the automatic selection report.
  std::vector<harness::Harness> found = discoverHarnesses();
  auto targets = harness::resolveEndpointTargets(storedString("install.harness"), found);
  if (!targets) return targets.error();
  reportEndpointTargetSelection(out, targets->otlp, targets->hooks, targets->skipped,
                                targets->auto_selected);

  // 4: every flag is checked before anything changes.
  auto kind = checkInstallFlags();
  if (!kind) return kind.error();
  if (auto st = validateInstallEmailFlag(storedString("email")); !st) return st;
  const std::string& metadata_hash = storedString("metadata-hash");
  if (!metadata_hash.empty()) {
    if (auto mode = morvellanobserve::NormalizeMetadataHash(metadata_hash); !mode) {
      return errors::Wrap(mode.error(), "--metadata-hash");
    }
  }

  // 5-6.
  warnMissingOTLPForwardHeaders(err);
  if (storedBool("dry-run")) {
    return printPlannedActions(out,
                               plannedInstallActions(false, *kind, targets->otlp, targets->hooks));
  }

  // 7-9: analytics start, the install e-mail and the onboarding.
  installTelemetry telemetry = startInstallTelemetry(found, user_mode);
  submitInstallEmail(storedString("email"), err);
  auto onboarded = maybeRunOnboarding(c);
  if (!onboarded) {
    if (errors::Is(onboarded.error(), ErrOnboardingCancelled)) {
      return Error(fmt::format(
          "setup cancelled; nothing was installed. Run `wispen endpoint install` again when you "
          "are ready, or set {}=0 to install without the guided setup",
          "WISPEN_ONBOARDING"));
    }
    return onboarded.error();
  }
  const bool wizard_connect = onboarded->connect;
  const bool connect = wizard_connect || storedBool("connect");
  if (!connect && !metadata_hash.empty()) {
    err.Write(
        "wispen: --metadata-hash applies to Wispen Cloud forwarding, which this install does not "
        "connect; pass it to `wispen endpoint connect`.\n");
  }

  // 11: under the wizard's cloud choice the report is held back.
  DiscardWriter discard;
  std::optional<cloudSummary> summary;
  if (wizard_connect) {
    summary.emplace();
    out.Write("Installing Wispen and connecting to Wispen Cloud...\n");
  }
  cli::Writer& report = summary ? static_cast<cli::Writer&>(discard) : out;

  // 12: the lifecycle install; its failure ends the command.
  auto options = endpointInstallOptions(*kind, targets->otlp, targets->hooks, targets->skipped,
                                        targets->auto_selected);
  if (!options) return options.error();
  lifecycle::RuntimeFileJournal journal(user_mode);
  auto installed = endpointInstall(*options);
  if (!installed) return installed.error();
  const lifecycle::EndpointInstallResult& r = *installed;

  // 13.
  if (onboarded->completion) {
    if (auto st = onboarded->completion(); !st) err.Write(fmt::format("wispen: {}\n", st.error()));
  }

  // 14-17: what was written.
  report.Write(fmt::format("Endpoint config written to {}\n", r.ConfigPath));
  report.Write(fmt::format("Collector config written to {}\n", r.CollectorConfigPath));
  report.Write(fmt::format("Service definition written to {}\n", r.UnitPath));
  report.Write(fmt::format("Install manifest written to {}\n", r.ManifestPath));
  report.Write(fmt::format("Runtime log: {}\n", r.LogPath));
  if (!r.InventoryJobUnit.empty()) {
    report.Write(fmt::format("Scheduled inventory job: {}\n", r.InventoryJobUnit));
  } else if (!r.InventoryJobProblem.empty()) {
    report.Write(fmt::format("Scheduled inventory job not installed: {}\n", r.InventoryJobProblem));
  }
  reportInstallOutcome(report, err, r);

  // 18-19: hooks and skills.
  const Status hooks_installed =
      installHookTargetsFromEndpointInstall(report, out, err, targets->hooks);
  finishRuntimeFileJournal(report, err, journal);
  refreshAgentSkills(err, user_mode);
  installAgentSkillsFromOnboarding(summary ? static_cast<cli::Writer&>(discard) : out, err,
                                   onboarded->skills);

  // 20: the backfill.
  std::optional<sessionsweep::BackfillResult> backfill;
  if (sessionsweep::EndpointBackfillEnabled(storedBool("dry-run"), storedBool("no-backfill"))) {
    backfill = runInstallBackfill(r.LogPath, user_mode);
    sessionsweep::ReportSessionSweep(summary ? static_cast<cli::Writer&>(summary->backfill) : out,
                                     "Session backfill", *backfill);
  } else {
    sessionsweep::RecordSkippedBackfill(err, user_mode, storedBool("dry-run"));
  }

  // 21-23.
  const bool connected =
      finishCloudSetup(c, wizard_connect, onboarded->cloud_mcp, connect,
                       summary ? &*summary : nullptr, r.LogPath, backfill.has_value());
  if (backfill) sessionsweep::RecordLocalTraces("backfill", user_mode, *backfill);
  telemetry.completed(connected, backfill ? &*backfill : nullptr, targets->otlp, targets->hooks,
                      targets->skipped, targets->auto_selected);
  // A failed connection has already named its retry as the step to take.
  if (!summary && (!connect || connected)) out.Write(installNextStep(journal, connected) + "\n");
  return hooks_installed;
}

}  // namespace wispen::cmd
