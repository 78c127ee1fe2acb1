// `wispen mcp token create`: a personal Wispen Cloud MCP token for the
// signed-in account, printed once on standard output.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "lib/cli/cli.h"

namespace wispen::cmd {

// The `token` group with its `create` command.
std::unique_ptr<cli::Command> NewMCPTokenCommand();

// The machine's host name, or nullopt; replaceable in tests.
extern std::function<std::optional<std::string>()> mcpTokenHostName;

// The token name: `flag` as given, else "wispen-cli on <host>" cut to 100
// code points, else "wispen-cli".
std::string mcpTokenName(const std::string& flag);

}  // namespace wispen::cmd
