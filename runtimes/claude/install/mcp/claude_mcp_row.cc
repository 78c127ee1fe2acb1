// Claude Code's row of the cloud MCP entry's table
// (internal/mcpconnect/target/mcp_row.h).
#include "internal/mcpconnect/target/mcp_row.h"
#include "runtimes/claude/install/mcp/mcp.h"

namespace wispen::mcpconnect {

constinit const McpRow mcp_rows::kClaudeCode{.target = runtimes::claude::install::mcp::McpTarget};

}  // namespace wispen::mcpconnect
