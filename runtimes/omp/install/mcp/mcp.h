// The MCP connect target of Oh My Pi.
#pragma once

#include "internal/mcpconnect/target/target.h"

namespace wispen::runtimes::omp::install::mcp {

// Where and how the cloud MCP entry reaches this runtime.
mcpconnect::Target McpTarget();

}  // namespace wispen::runtimes::omp::install::mcp
