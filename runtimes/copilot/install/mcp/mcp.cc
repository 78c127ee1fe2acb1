// How an MCP server is connected to GitHub Copilot CLI: where it keeps its MCP servers,
// the entry Wispen writes or the steps it prints, and what to do next.
#include "runtimes/copilot/install/mcp/mcp.h"

#include <string>

#include "internal/mcpconnect/target/target.h"

namespace wispen::runtimes::copilot::install::mcp {

using mcpconnect::NewTarget;
using mcpconnect::Target;

Target McpTarget() {
  Target c = NewTarget(catalog::Runtime::kCopilotCli, "GitHub Copilot CLI");
  c.manual = [](const std::string& url) {
    return "copilot mcp add --transport http wispen-managed " + url +
           " --header \"Authorization: Bearer <token>\"";
  };
  return c;
}

}  // namespace wispen::runtimes::copilot::install::mcp
