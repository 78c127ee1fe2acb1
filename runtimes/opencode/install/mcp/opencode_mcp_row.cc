// OpenCode's row of the cloud MCP entry's table
// (internal/mcpconnect/target/mcp_row.h).
#include "internal/mcpconnect/target/mcp_row.h"
#include "runtimes/opencode/install/mcp/mcp.h"

namespace wispen::mcpconnect {

constinit const McpRow mcp_rows::kOpenCode{.target = runtimes::opencode::install::mcp::McpTarget};

}  // namespace wispen::mcpconnect
