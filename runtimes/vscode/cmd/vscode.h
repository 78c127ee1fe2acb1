// `wispen endpoint integrations vscode`: print, write and check the
// OpenTelemetry settings of GitHub Copilot Chat in VS Code, and validate
// that VS Code's events reach the runtime log.
#pragma once

#include <string>
#include <vector>

#include "lib/cli/cli.h"
#include "lib/errors/errors.h"

namespace wispen::cmd {

// The handlers of print-config, setup, status and validate: the settings
// text for --endpoint (else the local collector), --workspace and
// --capture-content; those settings written (printed with --dry-run); the
// status as one JSON line with --json (else its line and its message); and
// whether a VS Code event arrived (within --since when given).
Status runEndpointVSCodePrintConfig(cli::Command& c, const std::vector<std::string>& args);
Status runEndpointVSCodeSetup(cli::Command& c, const std::vector<std::string>& args);
Status runEndpointVSCodeStatus(cli::Command& c, const std::vector<std::string>& args);
Status runEndpointVSCodeValidate(cli::Command& c, const std::vector<std::string>& args);

// Adds the `vscode` group (its descriptor's integration_command) and its
// commands to `wispen endpoint integrations`.
void RegisterVSCodeIntegration(cli::Command& integrations);

}  // namespace wispen::cmd
