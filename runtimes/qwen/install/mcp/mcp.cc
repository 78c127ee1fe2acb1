// How an MCP server is connected to Qwen Code: where it keeps its MCP servers,
// the entry Wispen writes or the steps it prints, and what to do next.
#include "runtimes/qwen/install/mcp/mcp.h"

#include <string>

#include "internal/mcpconnect/target/target.h"

namespace wispen::runtimes::qwen::install::mcp {

using mcpconnect::member;
using mcpconnect::NewTarget;
using mcpconnect::snippetOf;
using mcpconnect::Target;

Target McpTarget() {
  Target c = NewTarget(catalog::Runtime::kQwenCode, "Qwen Code");
  c.manual = [](const std::string& url) {
    return "Add to ~/.qwen/settings.json:\n" + snippetOf({member("httpUrl", jsonc::String(url))});
  };
  return c;
}

}  // namespace wispen::runtimes::qwen::install::mcp
