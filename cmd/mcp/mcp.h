// The `mcp` command group: the local MCP server (`serve`) and its check
// (`doctor`). Later subcommands of the group are added in NewMCPCommand.
#pragma once

#include <memory>

#include "lib/cli/cli.h"

namespace wispen::cmd {

std::unique_ptr<cli::Command> NewMCPCommand();

}  // namespace wispen::cmd
