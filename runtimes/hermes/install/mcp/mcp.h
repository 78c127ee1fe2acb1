// The MCP connect target of Hermes Agent.
#pragma once

#include "internal/mcpconnect/target/target.h"

namespace wispen::runtimes::hermes::install::mcp {

// Where and how the cloud MCP entry reaches this runtime.
mcpconnect::Target McpTarget();

}  // namespace wispen::runtimes::hermes::install::mcp
