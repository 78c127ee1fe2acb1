// The plans that install, repair and uninstall print with --dry-run (and the
// doctor prints for its fixes), made by internal/endpoint/lifecycle/plan.h
// from the stored flags: steps described, nothing changed. Light header.
#pragma once

#include <string>
#include <vector>

#include "internal/endpoint/lifecycle/plan.h"
#include "lib/cli/cli.h"
#include "lib/errors/errors.h"

namespace wispen::cmd {

// One step of a plan (endpoint::lifecycle::PlannedAction): its kind, the
// file, unit or runtime it acts on, and what it does for people.
using plannedAction = endpoint::lifecycle::PlannedAction;

// The install (repair false) or repair plan for a parsed --service kind
// ("" is the platform's default) and the runtimes whose OTLP settings and
// hooks the command would configure. Reads the selected mode, --log-path,
// --no-start, the ports and the session sync flags (the configuration's
// setting when none is given). Never fails.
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
