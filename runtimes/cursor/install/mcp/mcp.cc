// How an MCP server is connected to Cursor: where it keeps its MCP servers,
// the entry Wispen writes or the steps it prints, and what to do next.
#include "runtimes/cursor/install/mcp/mcp.h"

#include <string>

#include "internal/mcpconnect/target/target.h"

namespace wispen::runtimes::cursor::install::mcp {

using mcpconnect::authHeader;
using mcpconnect::Fields;
using mcpconnect::homePath;
using mcpconnect::member;
using mcpconnect::NewTarget;
using mcpconnect::Target;

Target McpTarget() {
  Target c = NewTarget(catalog::Runtime::kCursor, "Cursor");
  c.Automatic = true;
  c.path = homePath({".cursor", "mcp.json"});
  c.container = {"mcpServers"};
  c.entry = [](const std::string& url, const std::string& var) {
    Fields f{member("url", jsonc::String(url))};
    if (!var.empty()) f.push_back(authHeader("Bearer ${env:" + var + "}"));
    return f;
  };
  c.oauthNext =
      "In Cursor Settings → MCP, find wispen-managed (marked \"Needs login\") and sign in.";
  c.tokenNext = "Set %s in the environment Cursor starts from.";
  return c;
}

}  // namespace wispen::runtimes::cursor::install::mcp
