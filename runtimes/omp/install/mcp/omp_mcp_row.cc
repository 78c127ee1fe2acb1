// Oh My Pi's row of the cloud MCP entry's table
// (internal/mcpconnect/target/mcp_row.h).
#include "internal/mcpconnect/target/mcp_row.h"
#include "runtimes/omp/install/mcp/mcp.h"

namespace wispen::mcpconnect {

constinit const McpRow mcp_rows::kOhMyPi{.target = runtimes::omp::install::mcp::McpTarget};

}  // namespace wispen::mcpconnect
