// `wispen endpoint integrations openclaw`: print the OpenClaw Gateway's
// OpenTelemetry setup, show whether its OTLP events reach the runtime log,
// validate that they arrive, and its session collector's commands again
// under `sessions`.
#pragma once

#include <string>
#include <vector>

#include "lib/cli/cli.h"
#include "lib/errors/errors.h"

namespace wispen::cmd {

// The handlers of print-config, status and validate: the guidance for
// --endpoint (else the local collector), the status as one JSON line with
// --json (else its line and its message), and whether an OTLP event arrived
// (within --since when given).
Status runEndpointOpenClawPrintConfig(cli::Command& c, const std::vector<std::string>& args);
Status runEndpointOpenClawStatus(cli::Command& c, const std::vector<std::string>& args);
Status runEndpointOpenClawValidate(cli::Command& c, const std::vector<std::string>& args);

// Adds the `openclaw` group (its descriptor's integration_command) and its
// commands to `wispen endpoint integrations`.
void RegisterOpenClawIntegration(cli::Command& integrations);

}  // namespace wispen::cmd
