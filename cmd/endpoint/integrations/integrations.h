// What the groups of `wispen endpoint integrations` are made of, for the
// runtimes whose commands add their own group there.
#pragma once

#include <string>
#include <string_view>

#include "lib/cli/cli.h"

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

}  // namespace wispen::cmd
