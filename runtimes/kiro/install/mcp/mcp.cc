// How an MCP server is connected to Kiro: where it keeps its MCP servers,
// the entry Wispen writes or the steps it prints, and what to do next.
#include "runtimes/kiro/install/mcp/mcp.h"

#include <string>

#include "internal/mcpconnect/target/target.h"

namespace wispen::runtimes::kiro::install::mcp {

using mcpconnect::member;
using mcpconnect::NewTarget;
using mcpconnect::snippetOf;
using mcpconnect::Target;

Target McpTarget() {
  Target c = NewTarget(catalog::Runtime::kKiro, "Kiro");
  c.manual = [](const std::string& url) {
    return "Add to ~/.kiro/settings/mcp.json:\n" + snippetOf({member("url", jsonc::String(url))});
  };
  return c;
}

}  // namespace wispen::runtimes::kiro::install::mcp
