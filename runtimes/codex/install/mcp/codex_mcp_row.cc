// Codex CLI's row of the cloud MCP entry's table
// (internal/mcpconnect/target/mcp_row.h).
#include "internal/mcpconnect/target/mcp_row.h"
#include "runtimes/codex/install/mcp/mcp.h"

namespace wispen::mcpconnect {

constinit const McpRow mcp_rows::kCodexCli{.target = runtimes::codex::install::mcp::McpTarget};

}  // namespace wispen::mcpconnect
