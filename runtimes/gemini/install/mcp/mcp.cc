// How an MCP server is connected to Gemini CLI: where it keeps its MCP servers,
// the entry Wispen writes or the steps it prints, and what to do next.
#include "runtimes/gemini/install/mcp/mcp.h"

#include <string>

#include "internal/mcpconnect/target/target.h"
#include "runtimes/gemini/discover/discover.h"

namespace wispen::runtimes::gemini::install::mcp {

using mcpconnect::authHeader;
using mcpconnect::Fields;
using mcpconnect::member;
using mcpconnect::NewTarget;
using mcpconnect::Target;

Target McpTarget() {
  Target c = NewTarget(catalog::Runtime::kGeminiCli, "Gemini CLI");
  c.Automatic = true;
  c.path = [](const std::string& home) -> Result<std::string> {
    return gemini::discover::GeminiSettingsPath(home);
  };
  c.container = {"mcpServers"};
  c.entry = [](const std::string& url, const std::string& var) {
    Fields f{member("url", jsonc::String(url)), member("type", jsonc::String("http"))};
    if (!var.empty()) f.push_back(authHeader("Bearer ${" + var + "}"));
    return f;
  };
  c.oauthNext =
      "In Gemini CLI, run /mcp auth wispen-managed. Gemini CLI loads MCP servers only in "
      "trusted folders.";
  c.tokenNext =
      "Set %s in the environment Gemini CLI starts from. Gemini CLI loads MCP servers only in "
      "trusted folders.";
  return c;
}

}  // namespace wispen::runtimes::gemini::install::mcp
