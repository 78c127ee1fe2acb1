#include "cmd/endpoint/dashboard/access.h"

#include <fmt/core.h>

#include "cmd/endpoint/flags.h"
#include "internal/runtimelog/config/config.h"

namespace wispen::cmd {

namespace config = runtimelog::config;

void registerDashboardSwitchFlag(cli::Command& c) {
  addStoredString(c, "dashboard", "dashboard", "",
                  "Local dashboard for every account on this machine: enabled (the default) or "
                  "disabled. Applies to a system install (--system); empty keeps the recorded "
                  "setting");
}

Result<std::string> dashboardSwitchOption() {
  auto mode = config::ParseDashboardMode(storedString("dashboard"));
  if (!mode) return mode.error();
  if (!mode->empty() && selectedUserMode()) {
    return errors::Errorf(
        "--dashboard {} applies to a system install; add --system (it is the administrator's "
        "switch for every account)",
        *mode);
  }
  return *mode;
}

Status refuseDisabledDashboard() {
  const std::string path = config::SystemConfigPath().string();
  auto disabled = config::SystemDashboardDisabled();
  if (!disabled) {
    return errors::Wrap(
        disabled.error(),
        "the local dashboard is not available: cannot read the administrator's setting in {}",
        path);
  }
  if (*disabled) {
    return errors::Errorf(
        "the local dashboard is disabled on this machine by its administrator (\"dashboard\" is "
        "\"disabled\" in {}; an administrator can turn it back on with `wispen endpoint repair "
        "--system --dashboard enabled`)",
        path);
  }
  return {};
}

std::string dashboardStatusLine(const std::string& dashboard, const std::string& dashboard_error) {
  if (!dashboard_error.empty()) {
    return fmt::format("Dashboard: unavailable (cannot read the administrator's setting: {})",
                       dashboard_error);
  }
  if (dashboard == "disabled") return "Dashboard: disabled by the administrator (system config)";
  return "Dashboard: enabled";
}

}  // namespace wispen::cmd
