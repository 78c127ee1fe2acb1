// The MCP connect target of Codex CLI.
#pragma once

#include "internal/mcpconnect/target/target.h"

namespace wispen::runtimes::codex::install::mcp {

// Where and how the cloud MCP entry reaches this runtime.
mcpconnect::Target McpTarget();

}  // namespace wispen::runtimes::codex::install::mcp
