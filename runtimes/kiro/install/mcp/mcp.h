// The MCP connect target of Kiro.
#pragma once

#include "internal/mcpconnect/target/target.h"

namespace wispen::runtimes::kiro::install::mcp {

// Where and how the cloud MCP entry reaches this runtime.
mcpconnect::Target McpTarget();

}  // namespace wispen::runtimes::kiro::install::mcp
