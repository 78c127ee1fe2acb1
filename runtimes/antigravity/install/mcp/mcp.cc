// How an MCP server is connected to Antigravity CLI: where it keeps its MCP servers,
// the entry Wispen writes or the steps it prints, and what to do next.
#include "runtimes/antigravity/install/mcp/mcp.h"

#include <string>

#include "internal/mcpconnect/target/target.h"

namespace wispen::runtimes::antigravity::install::mcp {

using mcpconnect::AccessLocation;
using mcpconnect::homePath;
using mcpconnect::member;
using mcpconnect::NewTarget;
using mcpconnect::snippetOf;
using mcpconnect::Target;

namespace {

constexpr std::string_view kAntigravityOAuthNext =
    "Then in Antigravity CLI (agy) run /mcp, select wispen-managed (marked [Auth Needed]), "
    "choose\nAuthenticate, finish the sign-in in the browser and paste the authorization code "
    "into the terminal.";

}  // namespace

Target McpTarget() {
  Target c = NewTarget(catalog::Runtime::kAntigravity, "Antigravity CLI");
  c.manual = [](const std::string& url) {
    return "Add to ~/.gemini/config/mcp_config.json (or a workspace's "
           ".agents/mcp_config.json):\n" +
           snippetOf({member("serverUrl", jsonc::String(url))}, false) + "\n" +
           std::string(kAntigravityOAuthNext) + "\n" + "Without OAuth: create a token at " +
           AccessLocation() + " (or with `wispen mcp token create`) and add\n" +
           "\"headers\": {\"Authorization\": \"Bearer <token>\"} to the entry. Antigravity "
           "does not expand\n" +
           "variables in this file, so the token is stored in it as written.";
  };
  c.manualOwnsIntro = true;
  c.oauthNext = std::string(kAntigravityOAuthNext);
  c.statusPath = homePath({".gemini", "config", "mcp_config.json"});
  c.statusURLKeys = {"serverUrl", "url"};
  return c;
}

}  // namespace wispen::runtimes::antigravity::install::mcp
