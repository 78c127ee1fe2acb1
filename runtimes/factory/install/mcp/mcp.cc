// How an MCP server is connected to Factory Droid: where it keeps its MCP servers,
// the entry Wispen writes or the steps it prints, and what to do next.
#include "runtimes/factory/install/mcp/mcp.h"

#include <string>

#include "internal/mcpconnect/target/target.h"

namespace wispen::runtimes::factory::install::mcp {

using mcpconnect::NewTarget;
using mcpconnect::Target;

Target McpTarget() {
  Target c = NewTarget(catalog::Runtime::kFactory, "Factory Droid");
  c.manual = [](const std::string& url) {
    return "droid mcp add wispen-managed " + url +
           " --type http --header \"Authorization: Bearer <token>\"";
  };
  return c;
}

}  // namespace wispen::runtimes::factory::install::mcp
