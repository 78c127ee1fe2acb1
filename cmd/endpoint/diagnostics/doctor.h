// `wispen doctor` and `wispen endpoint doctor`: the endpoint status's health
// checks and the doctor's own (configuration, collector receivers, service,
// last event, the console user of a system install, each runtime's
// telemetry, Codex token attribution, the network proxy and the checks of
// other subsystems), rated "ok", "warn" or "fail" with the command that
// repairs each; `--fix` applies the safe repairs and rates again. Light
// header; the JSON field list is in cmd/endpoint/diagnostics/doctor_json.h.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "internal/endpoint/diagnostics/doctor/checks.h"
#include "internal/endpoint/diagnostics/fixes.h"
#include "internal/endpoint/lifecycle/status.h"
#include "lib/cli/cli.h"
#include "lib/errors/errors.h"

namespace wispen::cmd {

using endpoint::diagnostics::Check;

struct doctorResult {
  std::string Status;  // "ok", "warn" or "fail"
  std::vector<Check> Checks;
  std::vector<endpoint::diagnostics::plannedAction> Fixes;
  std::vector<endpoint::diagnostics::plannedAction> Skipped;
  std::string GeneratedAt;
  // The runtimes whose hooks record in a hooks-only setup (not encoded).
  std::vector<std::string> HooksOnly;
};
// One compact JSON object; fixes and skipped left out when empty.
std::string EncodeDoctorResult(const doctorResult& r);

// The doctor's checks, in internal/endpoint/diagnostics/doctor/.
using endpoint::doctor::actionableChecks;
using endpoint::doctor::actionForCheck;
using endpoint::doctor::collectorCheck;
using endpoint::doctor::configValidationCheck;
using endpoint::doctor::consoleUserConfigPaths;
using endpoint::doctor::consoleUserHarnessConfigured;
using endpoint::doctor::doctorRepairCommand;
using endpoint::doctor::harnessAction;
using endpoint::doctor::harnessCheck;
using endpoint::doctor::RuntimeDetectedChecks;
using endpoint::doctor::RuntimeUsageCheck;
using endpoint::doctor::netdCheck;
using endpoint::doctor::rateChecks;
using endpoint::doctor::serviceCheck;
using endpoint::doctor::targetsCollectorPort;

// The console user's check against the system install's configuration.
Check consoleUserConfigCheck();

// The checks in their fixed order, rated, at `now` (Fixes and Skipped empty).
// Fits the checks to what is installed: in a hooks-only setup the collector's
// checks pass as not used; with nothing installed the missing configuration
// is reported once, with the install as its one remedy.
void settleChecksForTheSetup(doctorResult& r, const endpoint::lifecycle::EndpointStatus& status);
doctorResult buildDoctorResult(const endpoint::lifecycle::EndpointStatus& status,
                               std::chrono::system_clock::time_point now);

// The text form of a result.
Status printDoctorResult(cli::Writer& out, const doctorResult& r);
void printDoctorChecks(cli::Writer& out, const std::vector<Check>& checks, std::string_view status);

Status runEndpointDoctor(cli::Command& c, const std::vector<std::string>& args);

}  // namespace wispen::cmd
