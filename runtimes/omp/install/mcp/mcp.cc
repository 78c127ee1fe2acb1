// How an MCP server is connected to Oh My Pi: where it keeps its MCP servers,
// the entry Wispen writes or the steps it prints, and what to do next.
#include "runtimes/omp/install/mcp/mcp.h"

#include <string>

#include "runtimes/omp/install/omp.h"
#include "internal/mcpconnect/target/target.h"

#ifndef WISPEN_OMP_MCP_SCHEMA_URL
#define WISPEN_OMP_MCP_SCHEMA_URL "https://omp.sh/mcp.schema.json"
#endif

namespace wispen::runtimes::omp::install::mcp {

using mcpconnect::authHeader;
using mcpconnect::Fields;
using mcpconnect::member;
using mcpconnect::NewTarget;
using mcpconnect::Target;

Target McpTarget() {
  Target c = NewTarget(catalog::Runtime::kOhMyPi, "Oh My Pi");
  c.Automatic = true;
  c.path = [](const std::string& home) -> Result<std::string> {
    auto dir = endpoint::hooks::OmpAgentDirForHome(home);
    if (!dir) return dir.error();
    return (*dir / "mcp.json").string();
  };
  c.container = {"mcpServers"};
  c.entry = [](const std::string& url, const std::string& var) {
    Fields f{member("type", jsonc::String("http")), member("url", jsonc::String(url))};
    if (!var.empty()) f.push_back(authHeader("Bearer ${" + var + "}"));
    return f;
  };
  c.skeleton = {member("$schema", jsonc::String(WISPEN_OMP_MCP_SCHEMA_URL))};
  c.strictJSON = true;
  c.switchable = true;
  c.oauthNext =
      "In Oh My Pi, run /mcp reauth wispen-managed and sign in. Until then it reports "
      "wispen-managed as failing to connect.";
  c.tokenNext = "Set %s in the environment Oh My Pi starts from.";
  return c;
}

}  // namespace wispen::runtimes::omp::install::mcp
