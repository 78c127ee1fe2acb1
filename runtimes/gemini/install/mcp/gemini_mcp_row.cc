// Gemini CLI's row of the cloud MCP entry's table
// (internal/mcpconnect/target/mcp_row.h).
#include "internal/mcpconnect/target/mcp_row.h"
#include "runtimes/gemini/install/mcp/mcp.h"

namespace wispen::mcpconnect {

constinit const McpRow mcp_rows::kGeminiCli{.target = runtimes::gemini::install::mcp::McpTarget};

}  // namespace wispen::mcpconnect
