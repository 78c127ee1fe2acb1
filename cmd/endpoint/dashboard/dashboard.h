// `wispen endpoint dashboard`: serves the local dashboard for the resolved
// runtime log and prints its launch link.
#pragma once

#include <string>
#include <vector>

#include "lib/cli/cli.h"
#include "lib/errors/errors.h"

namespace wispen::cmd {

// Resolves the log, checks the address and the administrator's switch,
// makes a launch token and serves until the server stops (its error is the
// command's). Prints "Wispen endpoint dashboard: URL", "Runtime log: PATH"
// and any runtime-log warning once the listener is bound; with --open the
// browser is opened, and "Not opening a browser (REASON)." is printed when
// this machine cannot show one.
Status runEndpointDashboard(cli::Command& cmd, const std::vector<std::string>& args);

// Fills the dashboard server's inventory source with the inventory scan.
void UseDashboardInventoryScan();
// Fills the dashboard server's status source with the endpoint status.
void UseDashboardEndpointStatus();

}  // namespace wispen::cmd
