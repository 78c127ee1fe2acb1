// The MCP connect target of Cline.
#pragma once

#include "internal/mcpconnect/target/target.h"

namespace wispen::runtimes::cline::install::mcp {

// Where and how the cloud MCP entry reaches this runtime.
mcpconnect::Target McpTarget();

}  // namespace wispen::runtimes::cline::install::mcp
