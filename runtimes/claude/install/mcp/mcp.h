// The MCP connect target of Claude Code.
#pragma once

#include "internal/mcpconnect/target/target.h"

namespace wispen::runtimes::claude::install::mcp {

// Where and how the cloud MCP entry reaches this runtime.
mcpconnect::Target McpTarget();

}  // namespace wispen::runtimes::claude::install::mcp
