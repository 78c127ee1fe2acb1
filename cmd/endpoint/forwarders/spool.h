// `wispen endpoint spool drain|status`: the workspace spools of staged hook
// events by hand, and the doctor check that warns about staged events.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace wispen::cmd {

// One health check as the doctor lists it.
struct SpoolHealthCheck {
  std::string name;
  std::string target;
  std::string status;
  std::string severity;
  std::string message;
  std::string evidence;
  std::string action;
};

// The warning for sessions (other than deepseek_harness ones) whose spools
// hold events not yet in the log; nullopt when there are none.
std::optional<SpoolHealthCheck> defaultWorkspaceSpoolCheck(const std::string& log_path,
                                                           const std::vector<std::string>& roots);
inline std::function<std::optional<SpoolHealthCheck>(const std::string&,
                                                     const std::vector<std::string>&)>
    workspaceSpoolCheck = defaultWorkspaceSpoolCheck;

}  // namespace wispen::cmd
