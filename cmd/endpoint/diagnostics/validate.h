// The endpoint's pipeline and integration checks and support commands:
// `endpoint test-event` (alias validate-pipeline), `endpoint
// bundle-diagnostics`, `endpoint config show|validate` and `endpoint
// integrations validate --all` (over the runtimes' integration checks of
// cmd/runtime_commands.h). The stages, the test event and the bundle's files are
// internal/endpoint/diagnostics/validation.h. Light header.
#pragma once

#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "internal/runtimelog/config/config.h"
#include "internal/endpoint/diagnostics/diagnostics.h"
#include "internal/endpoint/diagnostics/validation.h"
#include "lib/cli/cli.h"
#include "lib/errors/errors.h"

namespace wispen::cmd {

// One step of a validation (endpoint::diagnostics::ValidationStage).
using validationStage = endpoint::diagnostics::ValidationStage;
// "name: status[ target=T][ (message)]" and a line feed.
std::string stageLine(const validationStage& s);

// Appends the destination type's synthetic event, made by this build, to
// the configuration's runtime log, requiring that it is written (not
// spooled); the path written.
Result<std::string> writeValidationEvent(const std::string& destination_type,
                                         const runtimelog::config::Config& cfg);

// "diagnostics-YYYYMMDDTHHMMSSZ" of a time.
std::string diagnosticsFolderName(std::chrono::system_clock::time_point t);

Status runEndpointTestEvent(cli::Command& c, const std::vector<std::string>& args);
Status runEndpointBundleDiagnostics(cli::Command& c, const std::vector<std::string>& args);
Status runEndpointConfigShow(cli::Command& c, const std::vector<std::string>& args);
Status runEndpointConfigValidate(cli::Command& c, const std::vector<std::string>& args);
Status runEndpointIntegrationsValidate(cli::Command& c, const std::vector<std::string>& args);

}  // namespace wispen::cmd
