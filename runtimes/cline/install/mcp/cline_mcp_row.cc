// Cline's row of the cloud MCP entry's table
// (internal/mcpconnect/target/mcp_row.h).
#include "internal/mcpconnect/target/mcp_row.h"
#include "runtimes/cline/install/mcp/mcp.h"

namespace wispen::mcpconnect {

constinit const McpRow mcp_rows::kCline{.target = runtimes::cline::install::mcp::McpTarget};

}  // namespace wispen::mcpconnect
