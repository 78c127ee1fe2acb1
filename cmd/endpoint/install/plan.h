// The plans that install, repair and uninstall print with --dry-run (and the
// doctor prints for its fixes): steps described, nothing changed. Light
// header; the JSON field list is in cmd/endpoint/install/plan_json.h.
#pragma once

#include <string>
#include <vector>

#include "lib/cli/cli.h"
#include "lib/errors/errors.h"

namespace wispen::endpoint::service {
class ScheduledJob;
}  // namespace wispen::endpoint::service

namespace wispen::cmd {

// One step of a plan: its kind ("write_file", "load_service", ...), the
// file, unit or runtime it acts on, and what it does for people.
struct plannedAction {
  std::string Action;
  std::string Target;
  std::string Message;
};

// The plan step of one scheduled job: "write_unit" with its unit path (empty
// when it cannot be computed) and `name` when the job is supported on this
// host, else "skip_unit" with name + " not installed: " + the reason.
struct plannedJobStep {
  plannedAction action;
  bool supported = false;
};
plannedJobStep plannedScheduledJob(const endpoint::service::ScheduledJob& job,
                                   const std::string& name);

// The install (repair false) or repair plan for a parsed --service kind
// ("" is the platform's default) and the runtimes whose OTLP settings and
// hooks the command would configure. Reads the selected mode, --log-path,
// --no-start and the session sync flags. Never fails.
std::vector<plannedAction> plannedInstallActions(bool repair, const std::string& kind,
                                                 const std::vector<std::string>& otlp_targets,
                                                 const std::vector<std::string>& hook_targets);

// The uninstall plan; reads --keep-config, --keep-logs and the configuration
// of the selected mode (its defaults when it cannot be loaded).
std::vector<plannedAction> plannedUninstallActions();

// One line: the action, " target" when set, " (message)" when set.
void printPlannedAction(cli::Writer& out, const std::string& action, const std::string& target,
                        const std::string& message);
// Every action in order, as text lines. Output errors are not reported.
Status printPlannedActions(cli::Writer& out, const std::vector<plannedAction>& actions);

}  // namespace wispen::cmd
