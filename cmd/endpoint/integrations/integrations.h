// What the groups of `wispen endpoint integrations` are made of, for the
// runtimes whose commands add their own group there: the group, its leaves
// and flags, and the local endpoint and --since window their handlers share.
#pragma once

#include <string>
#include <string_view>

#include "internal/runtimelog/config/config.h"
#include "internal/runtimelog/logscan/logscan.h"
#include "lib/cli/cli.h"
#include "lib/errors/errors.h"

namespace wispen::cmd {

// A group below `integrations`.
cli::Command& IntegrationGroup(cli::Command& integrations, std::string use, std::string short_help);
// A leaf of an integration's group: any arguments, the endpoint mode flags
// and the handler; its usage is printed after an error when
// `usage_on_error` (print-config and status).
cli::Command& IntegrationLeaf(cli::Command& group, std::string use, std::string short_help,
                              bool usage_on_error = false, cli::RunFunc run = nullptr);
// The flags of a status command: --json ("Print status as JSON").
void IntegrationStatusFlags(cli::Command& c);
// --since: "Require A_RUNTIME event within this duration, such as 10m".
void IntegrationSinceFlag(cli::Command& c, std::string_view a_runtime);

// The local collector's OTLP/HTTP endpoint an integration's guidance shows
// when --endpoint is not given: http://127.0.0.1:PORT, the configured HTTP
// port or 4318.
std::string IntegrationLocalEndpoint(const runtimelog::config::Config& cfg);
// The start of a --since window (now less the duration), or the flag's
// error ("--since must be a duration such as 10m: ...").
Result<runtimelog::logscan::Time> IntegrationSinceStart(const std::string& since);

}  // namespace wispen::cmd
