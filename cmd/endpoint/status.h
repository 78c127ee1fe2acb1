// `wispen endpoint status` (and `wispen status`): the endpoint status record
// in one screen or one JSON object, with the one next step to take; and
// `wispen endpoint enforcement status`, whether policy enforcement (set up by
// a component outside this program) is on. Also the status lines of the
// inventory heartbeat and the forwarders.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "internal/endpoint/lifecycle/status.h"
#include "lib/cli/cli.h"
#include "lib/errors/errors.h"

namespace wispen::cmd {

// Enforcement. ----------------------------------------------------------------

// Whether this platform shows "Enforcement: off" (Windows only).
bool defaultEnforcementPlatformSupported();
extern std::function<bool()> enforcementPlatformSupported;
// The system base directory the enforcement marker is looked for under.
extern std::function<std::filesystem::path()> enforcementSystemBaseDir;
// Something (a file, a folder, anything) exists at enforcement/config.json
// under the user base directory.
bool userEnforcementOn();
// The user marker, else the system one; only existence counts.
bool enforcementOn();
// "Enforcement: on", "Enforcement: off" where the platform is supported, or
// "" (no line).
std::string enforcementStatusLine();
// {"enabled":B} or "Enforcement:   on|off", each with a line end.
Status printEnforcementOnOrOff(cli::Writer& out, bool json);
// `endpoint enforcement`: "status" [... "--json" ...] prints the state;
// anything else prints the command's help. Flags are not parsed.
Status runEndpointEnforcement(cli::Command& c, const std::vector<std::string>& args);

// Status lines. ---------------------------------------------------------------

// "Inventory heartbeat: disabled in config", or "Inventory heartbeat:
// scheduled every I; job loaded=B running=B[ (why)]; last emitted T|never".
std::string inventoryHeartbeatStatusLine(const endpoint::lifecycle::InventoryHeartbeatStatus& s);
// "NAME: loaded=B running=B[ (why)]" or "NAME: unknown".
std::string scriptForwarderStatusLine(const endpoint::service::Status& s);
// "Sentinel forwarder: STATE[ (why)][; Vector last reported: P]".
std::string sentinelForwarderStatusLine(const endpoint::lifecycle::SentinelStatus& s);
// The cloud ingest line (managedIngestStatusLine of cmd/endpoint/connect.h);
// replaceable.
std::string defaultManagedIngestStatusLine(const endpoint::lifecycle::ManagedIngestStatus& s);
extern std::function<std::string(const endpoint::lifecycle::ManagedIngestStatus&)>
    managedIngestStatusLineHook;

// The status command. ---------------------------------------------------------

// The status record the command prints (lifecycle GetStatus).
extern std::function<endpoint::lifecycle::EndpointStatus(bool, const std::string&)>
    getEndpointStatus;

// The line shown when part of the status is unknown to this account.
std::string unknownStatusHint(bool user_mode);
// "Run wispen endpoint install to configure Wispen", "Run wispen endpoint
// doctor for details", or "" when there is nothing to advise.
std::string statusNextStepHint(const endpoint::lifecycle::EndpointStatus& s);
// The text form; never fails.
Status writeEndpointStatus(cli::Writer& out, const endpoint::lifecycle::EndpointStatus& s);
// `wispen endpoint status` and `wispen status`.
Status runEndpointStatus(cli::Command& c, const std::vector<std::string>& args);

// The status line of a hooks-only setup (runtimes whose hooks are in place,
// no collector installed) and its one next step.
std::string hooksOnlySetupLine(const std::vector<std::string>& runtimes,
                               const std::string& log_path);
std::string hooksOnlyNextStep(const std::vector<std::string>& runtimes, bool has_events);

}  // namespace wispen::cmd
