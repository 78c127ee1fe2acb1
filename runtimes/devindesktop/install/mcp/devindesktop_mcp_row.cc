// Devin Desktop's row of the cloud MCP entry's table
// (internal/mcpconnect/target/mcp_row.h).
#include "internal/mcpconnect/target/mcp_row.h"
#include "runtimes/devindesktop/install/mcp/mcp.h"

namespace wispen::mcpconnect {

constinit const McpRow mcp_rows::kDevinDesktop{.target =
                                                   runtimes::devindesktop::install::mcp::McpTarget};

}  // namespace wispen::mcpconnect
