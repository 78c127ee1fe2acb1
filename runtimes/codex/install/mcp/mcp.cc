// How an MCP server is connected to Codex CLI: where it keeps its MCP servers,
// the entry Wispen writes or the steps it prints, and what to do next.
#include "runtimes/codex/install/mcp/mcp.h"

#include <filesystem>
#include <string>

#include "internal/mcpconnect/target/target.h"
#include "runtimes/codex/store/store.h"

namespace wispen::runtimes::codex::install::mcp {

namespace fs = std::filesystem;
using mcpconnect::ConfigFormat;
using mcpconnect::Fields;
using mcpconnect::member;
using mcpconnect::NewTarget;
using mcpconnect::Target;

Target McpTarget() {
  Target c = NewTarget(catalog::Runtime::kCodexCli, "Codex CLI");
  c.Automatic = true;
  c.format = ConfigFormat::kTOML;
  c.path = [](const std::string& home) -> Result<std::string> {
    auto dir = codexsession::InstallHomeDir(home);
    if (!dir) return dir.error();
    return (fs::path(dir->dir) / "config.toml").string();
  };
  c.container = {"mcp_servers"};
  c.entry = [](const std::string& url, const std::string& var) {
    Fields f{member("url", jsonc::String(url))};
    if (!var.empty()) f.push_back(member("bearer_token_env_var", jsonc::String(var)));
    return f;
  };
  c.switchable = true;
  c.oauthNext = "Run `codex mcp login wispen-managed`.";
  c.tokenNext = "Set %s in the environment Codex starts from.";
  return c;
}

}  // namespace wispen::runtimes::codex::install::mcp
