// The MCP connect target of OpenCode.
#pragma once

#include "internal/mcpconnect/target/target.h"

namespace wispen::runtimes::opencode::install::mcp {

// Where and how the cloud MCP entry reaches this runtime.
mcpconnect::Target McpTarget();

}  // namespace wispen::runtimes::opencode::install::mcp
