// The MCP connect target of GitHub Copilot CLI.
#pragma once

#include "internal/mcpconnect/target/target.h"

namespace wispen::runtimes::copilot::install::mcp {

// Where and how the cloud MCP entry reaches this runtime.
mcpconnect::Target McpTarget();

}  // namespace wispen::runtimes::copilot::install::mcp
