// The MCP connect target of Antigravity CLI.
#pragma once

#include "internal/mcpconnect/target/target.h"

namespace wispen::runtimes::antigravity::install::mcp {

// Where and how the cloud MCP entry reaches this runtime.
mcpconnect::Target McpTarget();

}  // namespace wispen::runtimes::antigravity::install::mcp
