// The administrator's switch that turns the local dashboard off for every
// account on a machine: the --dashboard flag of install and repair, the gate
// every command that would start a dashboard server passes first, and the
// line `endpoint status` prints about it. The switch is always read from the
// system configuration, whatever mode the command runs in.
#pragma once

#include <string>

#include "lib/cli/cli.h"
#include "lib/errors/errors.h"

namespace wispen::cmd {

// Adds --dashboard (one stored value for install and repair), default empty.
void registerDashboardSwitchFlag(cli::Command& c);

// The validated --dashboard: "", "enabled" or "disabled". Refuses a value
// that is none of them, and a non-empty mode in user mode (it is the
// administrator's switch, recorded in the system configuration).
Result<std::string> dashboardSwitchOption();

// None when the dashboard may start; else the refusal: disabled by the
// administrator, or not available when the setting cannot be read.
Status refuseDisabledDashboard();

// The status line for the status record's "dashboard" and "dashboard_error".
std::string dashboardStatusLine(const std::string& dashboard, const std::string& dashboard_error);

}  // namespace wispen::cmd
