// Kiro's row of the cloud MCP entry's table
// (internal/mcpconnect/target/mcp_row.h).
#include "internal/mcpconnect/target/mcp_row.h"
#include "runtimes/kiro/install/mcp/mcp.h"

namespace wispen::mcpconnect {

constinit const McpRow mcp_rows::kKiro{.target = runtimes::kiro::install::mcp::McpTarget};

}  // namespace wispen::mcpconnect
