// How an MCP server is connected to Kimi Code: where it keeps its MCP servers,
// the entry Wispen writes or the steps it prints, and what to do next.
#include "runtimes/kimi/install/mcp/mcp.h"

#include <string>

#include "internal/mcpconnect/target/target.h"

namespace wispen::runtimes::kimi::install::mcp {

using mcpconnect::NewTarget;
using mcpconnect::Target;

Target McpTarget() {
  Target c = NewTarget(catalog::Runtime::kKimiCode, "Kimi Code");
  c.manual = [](const std::string& url) {
    return "kimi mcp add --transport http wispen-managed " + url +
           " --header \"Authorization: Bearer <token>\"";
  };
  return c;
}

}  // namespace wispen::runtimes::kimi::install::mcp
