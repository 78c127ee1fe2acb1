// The MCP connect target of Factory Droid.
#pragma once

#include "internal/mcpconnect/target/target.h"

namespace wispen::runtimes::factory::install::mcp {

// Where and how the cloud MCP entry reaches this runtime.
mcpconnect::Target McpTarget();

}  // namespace wispen::runtimes::factory::install::mcp
