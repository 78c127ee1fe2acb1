// How an MCP server is connected to Cline: where it keeps its MCP servers,
// the entry Wispen writes or the steps it prints, and what to do next.
#include "runtimes/cline/install/mcp/mcp.h"

#include <string>

#include "internal/mcpconnect/target/target.h"

namespace wispen::runtimes::cline::install::mcp {

using mcpconnect::member;
using mcpconnect::NewTarget;
using mcpconnect::snippetOf;
using mcpconnect::Target;

Target McpTarget() {
  Target c = NewTarget(catalog::Runtime::kCline, "Cline");
  c.manual = [](const std::string& url) {
    return "In Cline → MCP Servers → Configure, add to cline_mcp_settings.json:\n" +
           snippetOf({member("type", jsonc::String("streamableHttp")),
                      member("url", jsonc::String(url))});
  };
  return c;
}

}  // namespace wispen::runtimes::cline::install::mcp
