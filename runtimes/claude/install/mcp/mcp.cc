// How an MCP server is connected to Claude Code: where it keeps its MCP servers,
// the entry Wispen writes or the steps it prints, and what to do next.
#include "runtimes/claude/install/mcp/mcp.h"

#include <string>

#include "internal/mcpconnect/target/target.h"
#include "runtimes/claude/store/locations.h"

namespace wispen::runtimes::claude::install::mcp {

using mcpconnect::authHeader;
using mcpconnect::Fields;
using mcpconnect::member;
using mcpconnect::NewTarget;
using mcpconnect::Target;

Target McpTarget() {
  Target c = NewTarget(catalog::Runtime::kClaudeCode, "Claude Code");
  c.Automatic = true;
  c.path = [](const std::string& home) -> Result<std::string> {
    std::string p = claudesession::InstallStateFile(home);
    if (p.empty()) return Error("home directory is empty");
    return p;
  };
  c.container = {"mcpServers"};
  c.entry = [](const std::string& url, const std::string& var) {
    Fields f{member("type", jsonc::String("http")), member("url", jsonc::String(url))};
    if (!var.empty()) f.push_back(authHeader("Bearer ${" + var + "}"));
    return f;
  };
  c.cli = "claude";
  c.guardedWrite = true;
  c.oauthNext = "In Claude Code, run /mcp, choose wispen-managed, and sign in.";
  c.signInHint = "Claude Code: /mcp in a new session";
  c.tokenNext = "Set %s in the environment Claude Code starts from.";
  return c;
}

}  // namespace wispen::runtimes::claude::install::mcp
