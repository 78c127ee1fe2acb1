// How an MCP server is connected to VS Code: where it keeps its MCP servers,
// the entry Wispen writes or the steps it prints, and what to do next.
#include "runtimes/vscode/install/mcp/mcp.h"

#include <filesystem>
#include <string>

#include "internal/endpoint/harness/detect/detect.h"
#include "internal/mcpconnect/target/target.h"
#include "runtimes/vscode/discover/discover.h"

namespace wispen::runtimes::vscode::install::mcp {

namespace fs = std::filesystem;
using mcpconnect::authHeader;
using mcpconnect::Fields;
using mcpconnect::member;
using mcpconnect::NewTarget;
using mcpconnect::Target;

Target McpTarget() {
  Target c = NewTarget(catalog::Runtime::kVSCode, "VS Code");
  c.Automatic = true;
  c.path = [](const std::string&) -> Result<std::string> {
    auto settings = vscode::discover::vscodeUserSettingsPath(endpoint::harness::RunningOS());
    if (!settings) return settings.error();
    return (fs::path(*settings).parent_path() / "mcp.json").string();
  };
  c.container = {"servers"};
  c.entry = [](const std::string& url, const std::string& var) {
    Fields f{member("type", jsonc::String("http")), member("url", jsonc::String(url))};
    if (!var.empty()) f.push_back(authHeader("Bearer ${input:wispen-managed-token}"));
    return f;
  };
  c.vscodeInputs = true;
  c.oauthNext = "In VS Code, run \"MCP: List Servers\", start wispen-managed, and sign in.";
  c.tokenNext =
      "VS Code asks for the token the first time wispen-managed starts and keeps it in its "
      "secret storage; it does not read %s.";
  return c;
}

}  // namespace wispen::runtimes::vscode::install::mcp
