// `wispen endpoint uninstall`, `wispen endpoint repair` and `wispen endpoint
// discover`: removing the endpoint through the lifecycle, reinstalling it in
// place with the install's flags (without the install's first-run extras),
// and listing the agent runtimes found with one inventory event each.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "internal/endpoint/lifecycle/install.h"
#include "lib/cli/cli.h"
#include "lib/errors/errors.h"

namespace wispen::cmd {

// The lifecycle repair; replaceable.
extern std::function<Result<endpoint::lifecycle::EndpointInstallResult>(
    const endpoint::lifecycle::EndpointInstallOptions&)>
    endpointRepair;

// --dry-run prints the uninstall plan; otherwise the lifecycle uninstall
// with --keep-logs and --keep-config, then "Endpoint service, config, and
// managed files removed.".
Status runEndpointUninstall(cli::Command& c, const std::vector<std::string>& args);
// The install's target selection and flag checks, the dry-run plan or the
// lifecycle repair, then "Endpoint repaired. Manifest: PATH" and the reports
// of the install, hooks re-applied and installed skills refreshed. No
// analytics, wizard, backfill or cloud connection.
Status runEndpointRepair(cli::Command& c, const std::vector<std::string>& args);
// The detected runtimes (every runtime with --all) as text or a JSON array;
// the text form appends one "agent.detected" event per detected runtime to
// the runtime log and fails on the first append error, after the listing.
Status runEndpointDiscover(cli::Command& c, const std::vector<std::string>& args);

}  // namespace wispen::cmd
