// How an MCP server is connected to Devin Desktop: where it keeps its MCP servers,
// the entry Wispen writes or the steps it prints, and what to do next.
#include "runtimes/devindesktop/install/mcp/mcp.h"

#include <string>

#include "internal/mcpconnect/target/target.h"

namespace wispen::runtimes::devindesktop::install::mcp {

using mcpconnect::member;
using mcpconnect::NewTarget;
using mcpconnect::snippetOf;
using mcpconnect::Target;

Target McpTarget() {
  Target c = NewTarget(catalog::Runtime::kDevinDesktop, "Devin Desktop");
  c.manual = [](const std::string& url) {
    return "Add to ~/.codeium/windsurf/mcp_config.json:\n" +
           snippetOf({member("serverUrl", jsonc::String(url))});
  };
  return c;
}

}  // namespace wispen::runtimes::devindesktop::install::mcp
