// VS Code's row of the cloud MCP entry's table
// (internal/mcpconnect/target/mcp_row.h).
#include "internal/mcpconnect/target/mcp_row.h"
#include "runtimes/vscode/install/mcp/mcp.h"

namespace wispen::mcpconnect {

constinit const McpRow mcp_rows::kVSCode{.target = runtimes::vscode::install::mcp::McpTarget};

}  // namespace wispen::mcpconnect
