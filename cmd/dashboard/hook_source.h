// Fills the dashboard hook view's status source with the installers' own
// status records, which the dashboard cannot reach from below the command
// layer.
#pragma once

#include <filesystem>
#include <memory>
#include <string_view>
#include <vector>

#include "internal/endpoint/dashboard/inventory_views.h"

namespace wispen::cmd {

// One target's status through hookStatusRecord, read into the view's form:
// the runtime file from the record's member for that target.
endpoint::dashboard::HookSourceStatus dashboardHookStatus(std::string_view target, std::string_view level,
                                                          const std::string& log_path, bool user_mode);

// Points endpoint::dashboard::hookStatusSource at dashboardHookStatus.
void UseInstallerHookStatuses();

// The memory view's store: the learning store at that path.
Result<std::unique_ptr<endpoint::dashboard::LearningStore>> openDashboardLearningStore(
    const std::filesystem::path& db_path);
// The token view's inventory: the inventory scan with default options.
std::vector<endpoint::dashboard::InventoryConfig> dashboardInventoryConfigs();
// Fills every dashboard source above (hook statuses, learning store,
// inventory); the executables call it once at start.
void UseDashboardSources();

}  // namespace wispen::cmd
