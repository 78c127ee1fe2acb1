// The MCP connect target of Qwen Code.
#pragma once

#include "internal/mcpconnect/target/target.h"

namespace wispen::runtimes::qwen::install::mcp {

// Where and how the cloud MCP entry reaches this runtime.
mcpconnect::Target McpTarget();

}  // namespace wispen::runtimes::qwen::install::mcp
