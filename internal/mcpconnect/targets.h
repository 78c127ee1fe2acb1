// The runtimes that can receive the cloud MCP entry "wispen-managed", in
// table order: each runtime's target is its row of the MCP table
// (target/mcp_row.h), defined in runtimes/<folder>/install/mcp/. Never
// depends on commands.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/mcpconnect/target/target.h"

namespace wispen::mcpconnect {

// The sixteen targets in table order: seven automatic, then nine manual.
const std::vector<Target>& Targets();

// Trimmed, lower-cased, each "_" as "-".
std::string NormalizeKey(std::string_view name);

// The target of the runtime that `name` names in the catalogue; nullptr for
// an empty or unknown name, or a runtime without a target.
const Target* Lookup(std::string_view name);

// The cloud MCP endpoint's address, named when no URL can be found.
std::string CloudMCPAddress();

}  // namespace wispen::mcpconnect
