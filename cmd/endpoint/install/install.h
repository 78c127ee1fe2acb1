// `wispen endpoint install`: target selection, flag validation before any
// change, the dry run, the install funnel analytics, the first-run
// onboarding, the lifecycle install through a replaceable hook, the report
// of what was written, hooks, agent skills, the 30-day backfill and the
// optional cloud connection. Failures after the lifecycle install are
// warnings with the command to retry, never a lost install. `endpoint
// repair` reuses the option building and the report operations.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "internal/runtimelog/config/config.h"
#include "internal/endpoint/harness/harness.h"
#include "internal/endpoint/harness/targets.h"
#include "internal/endpoint/lifecycle/install.h"
#include "internal/endpoint/lifecycle/runtimefiles.h"
#include "internal/onboarding/profile.h"
#include "internal/sessionsweep/sessionsweep.h"
#include "lib/cli/cli.h"
#include "lib/errors/errors.h"
#include "lib/json/value.h"
#include "lib/sys/sys.h"

namespace wispen::cmd {

// The held-back report of an install that connects to the cloud for the
// wizard: the backfill report, and what the connect step reports.
struct cloudSummary {
  cli::StringWriter backfill;
  std::string dashboardURL;
  int64_t uploading = 0;
};

// Replaceable collaborators. -------------------------------------------------

inline std::function<std::vector<endpoint::harness::Harness>()> discoverHarnesses = [] {
  return endpoint::harness::DiscoverAll();
};
inline std::function<Result<endpoint::lifecycle::EndpointInstallResult>(
    const endpoint::lifecycle::EndpointInstallOptions&)>
    endpointInstall = [](const endpoint::lifecycle::EndpointInstallOptions& o) {
      return endpoint::lifecycle::Install(o);
    };
// The install's backfill: the all-runtime sweep over the log, waiting at
// most 10 minutes for the sweep lock, floors of skipped backfills cleared.
sessionsweep::BackfillResult defaultRunInstallBackfill(const std::string& log_path,
                                                       bool user_mode);
inline std::function<sessionsweep::BackfillResult(const std::string&, bool)> runInstallBackfill =
    defaultRunInstallBackfill;
// Connects this endpoint to the cloud (user mode, log path, whether the
// install's backfill ran, the summary or null): connectEndpointFor.
Status defaultConnectEndpoint(cli::Command& c, bool user_mode, const std::string& log_path,
                              bool backfill_ran, cloudSummary* summary);
inline std::function<Status(cli::Command&, bool, const std::string&, bool, cloudSummary*)>
    connectEndpoint = defaultConnectEndpoint;
// Opens the cloud dashboard in the desktop browser.
inline std::function<Status(const std::string&)> openDashboardBrowser = nullptr;

// Funnel analytics hooks: capture, clock, earlier recorded install, recording
// the install, and whether an install manifest is present for a mode (read
// succeeds, or fails for any reason but a missing file).
inline std::function<void(std::string_view, json::Value)> installCapture = nullptr;
inline sys::Clock installClock = [] { return sys::Now(); };
inline std::function<bool()> installedBefore = nullptr;
inline std::function<bool(std::chrono::system_clock::time_point)> recordInstalled = nullptr;
bool defaultInstallManifestPresent(bool user_mode);
inline std::function<bool(bool)> installManifestPresent = defaultInstallManifestPresent;

// Funnel analytics. ----------------------------------------------------------

bool firstInstallForDevice(const onboarding::Profile& p, bool user_mode);
// "package", "ci", "wizard", "agent" or "noninteractive"
// (endpoint::lifecycle::InstallSetupPath over the environment, the profile
// and the terminal).
std::string installSetupPath(const onboarding::Profile& p, bool user_mode);

struct installTelemetry {
  std::chrono::system_clock::time_point started;
  bool first = false;
  bool user_mode = true;
  // Sends "cli_install_completed", then records the install time.
  void completed(bool connected_by_install, const sessionsweep::BackfillResult* backfill,
                 const std::vector<std::string>& otlp, const std::vector<std::string>& hooks,
                 const std::vector<endpoint::harness::skippedEndpointTarget>& skipped,
                 bool automatic) const;
};
// Sends "cli_install_started" and returns the start time and first-install flag.
installTelemetry startInstallTelemetry(const std::vector<endpoint::harness::Harness>& h,
                                       bool user_mode);

// Steps and reports. ---------------------------------------------------------

// The lifecycle options from the stored install flags and the resolved targets.
Result<endpoint::lifecycle::EndpointInstallOptions> endpointInstallOptions(
    const std::string& service_kind, const std::vector<std::string>& otlp,
    const std::vector<std::string>& hooks,
    const std::vector<endpoint::harness::skippedEndpointTarget>& skipped, bool automatic);
// The flags that set a recorded OTLP forward again (header values never shown).
std::string otlpForwardFlags(const runtimelog::config::OTLPForward& f);
// Warns when the recorded, enabled forward lost its header values.
void warnMissingOTLPForwardHeaders(cli::Writer& warnings);
void reportEndpointTargetSelection(cli::Writer& out, const std::vector<std::string>& otlp,
                                   const std::vector<std::string>& hooks,
                                   const std::vector<endpoint::harness::skippedEndpointTarget>& s,
                                   bool automatic);
// Installs the hooks of the targets, warning of each that fails; fails (after
// every target was tried) when a runtime's own file was left unchanged
// because it does not parse or may not be written.
Status installHookTargetsFromEndpointInstall(cli::Writer& report, cli::Writer& notes,
                                             cli::Writer& warnings,
                                             const std::vector<std::string>& hooks);
void reportSessionSyncJob(cli::Writer& out, const endpoint::lifecycle::EndpointInstallResult& r);
// Names every setting the install changed in another program's files, one
// line per file ("Changed in PATH: NAME=value, ..."), then records the
// changed files in the manifest for the uninstall (a failure only warns).
void finishRuntimeFileJournal(cli::Writer& out, cli::Writer& warnings,
                              endpoint::lifecycle::RuntimeFileJournal& journal);
// The one line that ends an install: "Next step: ...".
std::string installNextStep(const endpoint::lifecycle::RuntimeFileJournal& journal,
                            bool connected);
void reportExcerptPlanError(cli::Writer& warnings,
                            const endpoint::lifecycle::EndpointInstallResult& r);
void printLingerGap(cli::Writer& warnings, const endpoint::lifecycle::EndpointInstallResult& r);
void reportManagedForwarder(cli::Writer& out, cli::Writer& warnings,
                            const std::optional<endpoint::lifecycle::ManagedForwarderResult>& r);
void reportSentinelForwarder(
    cli::Writer& out, cli::Writer& warnings,
    const std::optional<endpoint::lifecycle::SentinelReconcileResult>& r);

// The checks install and repair make before anything changes: --service
// (its parsed kind is returned), the OTLP forward flags, the session sync
// pair and --dashboard; the first error ends the command.
Result<endpoint::service::Kind> checkInstallFlags();
// What install and repair report after the lifecycle: the session sync job,
// the log access, the forwarders and the network proxy, then the lingering
// and excerpt-plan warnings.
void reportInstallOutcome(cli::Writer& out, cli::Writer& warnings,
                          const endpoint::lifecycle::EndpointInstallResult& r);

// `wispen endpoint install`.
Status runEndpointInstall(cli::Command& c, const std::vector<std::string>& args);

}  // namespace wispen::cmd
