// The MCP connect target of Kimi Code.
#pragma once

#include "internal/mcpconnect/target/target.h"

namespace wispen::runtimes::kimi::install::mcp {

// Where and how the cloud MCP entry reaches this runtime.
mcpconnect::Target McpTarget();

}  // namespace wispen::runtimes::kimi::install::mcp
