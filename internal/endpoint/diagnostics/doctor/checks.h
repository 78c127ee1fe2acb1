// The endpoint doctor's checks, one function each: configuration, collector,
// service, console-user configuration, harnesses, a runtime's own usage
// checks and the network proxy, with the command that repairs each and the rating
// of a list of checks. The commands `wispen doctor` and `wispen endpoint
// doctor` put them in order and print them.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/endpoint/diagnostics/fixes.h"
#include "internal/endpoint/harness/harness.h"
#include "internal/endpoint/lifecycle/status.h"
#include "internal/runtimelog/config/config.h"
#include "lib/errors/errors.h"
#include "runtimes/catalog/catalog.h"

namespace wispen::endpoint::doctor {

using diagnostics::Check;

// Appended to a suggested command that needs root.
inline constexpr std::string_view kDoctorAsRoot = " (as root)";

// One check of the doctor's result.
inline Check DoctorCheck(std::string name, std::string target, std::string status,
                         std::string severity, std::string message, std::string evidence,
                         std::string action = "") {
  return Check{std::move(name),    std::move(target),   std::move(status), std::move(severity),
               std::move(message), std::move(evidence), std::move(action)};
}

// The repair and install commands of a mode ("... --system (as root)").
std::string doctorRepairCommand(bool user_mode);

// "ok", "warn" (a "warn" or "unknown" before any "fail") or "fail".
std::string rateChecks(const std::vector<Check>& checks);

// The status diagnostics with an action where they have none.
std::vector<Check> actionableChecks(const std::vector<Check>& diagnostics,
                                    const lifecycle::RuntimeLogSource& source);
std::string actionForCheck(const Check& c, const lifecycle::RuntimeLogSource& source);

Check configValidationCheck(bool user_mode);
Check collectorCheck(const lifecycle::EndpointStatus& status);
Check serviceCheck(const lifecycle::EndpointStatus& status);
// The console user's runtime configuration; `system_config` gives the
// system install's configuration, asked only once a console user is found.
Check consoleUserConfigCheck(const std::function<runtimelog::config::Config()>& system_config);
Check harnessCheck(const std::string& log_path, bool user_mode, const harness::Harness& harness);
std::string harnessAction(bool user_mode, const harness::Harness& harness);
// The harness check once whether the runtime's events reached the log is
// known (asked only for a detected runtime with telemetry enabled).
Check HarnessCheckWith(bool user_mode, const harness::Harness& h,
                       const std::function<bool()>& observed);
// The check of a runtime's own on its usage in the live log, for a runtime
// that has one (Codex CLI's token attribution); nullopt for the others.
std::optional<Check> RuntimeUsageCheck(const std::string& log_path, bool user_mode,
                                       runtimes::catalog::Runtime runtime);
// The checks of a detected runtime's own (DeepSeek Harness's hook bridge and
// capture), each with the runtime's id as its target; none for the others.
std::vector<Check> RuntimeDetectedChecks(const std::string& log_path,
                                         runtimes::catalog::Runtime runtime);
Check netdCheck(const netd::Status& status, std::chrono::system_clock::time_point now);

// The runtime configuration files of a console user, those that exist.
Result<std::vector<std::string>> consoleUserConfigPaths(const std::string& user,
                                                        const std::string& home);
// (configured, detail): a file names the hook program or the collector port.
std::pair<bool, std::string> consoleUserHarnessConfigured(const std::string& user,
                                                          const std::string& home,
                                                          const runtimelog::config::Config& cfg);
// Some "127.0.0.1:N", "[::1]:N" or "localhost:N" in `text` names port a or b.
bool targetsCollectorPort(std::string_view text, int64_t a, int64_t b);

}  // namespace wispen::endpoint::doctor
