// Factory Droid's row of the cloud MCP entry's table
// (internal/mcpconnect/target/mcp_row.h).
#include "internal/mcpconnect/target/mcp_row.h"
#include "runtimes/factory/install/mcp/mcp.h"

namespace wispen::mcpconnect {

constinit const McpRow mcp_rows::kFactory{.target = runtimes::factory::install::mcp::McpTarget};

}  // namespace wispen::mcpconnect
