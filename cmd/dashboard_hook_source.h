// Fills the dashboard hook view's status source with the installers' own
// status records, which the dashboard cannot reach from below the command
// layer.
#pragma once

#include <string_view>

#include "internal/endpoint/dashboard/inventory_views.h"

namespace wispen::cmd {

// One target's status through hookStatusRecord, read into the view's form:
// the runtime file from the record's member for that target.
endpoint::dashboard::HookSourceStatus dashboardHookStatus(std::string_view target, std::string_view level,
                                                          const std::string& log_path, bool user_mode);

// Points endpoint::dashboard::hookStatusSource at dashboardHookStatus.
void UseInstallerHookStatuses();

}  // namespace wispen::cmd
