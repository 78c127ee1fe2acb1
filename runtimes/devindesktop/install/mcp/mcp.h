// The MCP connect target of Devin Desktop.
#pragma once

#include "internal/mcpconnect/target/target.h"

namespace wispen::runtimes::devindesktop::install::mcp {

// Where and how the cloud MCP entry reaches this runtime.
mcpconnect::Target McpTarget();

}  // namespace wispen::runtimes::devindesktop::install::mcp
