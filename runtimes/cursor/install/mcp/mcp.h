// The MCP connect target of Cursor.
#pragma once

#include "internal/mcpconnect/target/target.h"

namespace wispen::runtimes::cursor::install::mcp {

// Where and how the cloud MCP entry reaches this runtime.
mcpconnect::Target McpTarget();

}  // namespace wispen::runtimes::cursor::install::mcp
