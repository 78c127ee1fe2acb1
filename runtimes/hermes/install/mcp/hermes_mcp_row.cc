// Hermes Agent's row of the cloud MCP entry's table
// (internal/mcpconnect/target/mcp_row.h).
#include "internal/mcpconnect/target/mcp_row.h"
#include "runtimes/hermes/install/mcp/mcp.h"

namespace wispen::mcpconnect {

constinit const McpRow mcp_rows::kHermes{.target = runtimes::hermes::install::mcp::McpTarget};

}  // namespace wispen::mcpconnect
