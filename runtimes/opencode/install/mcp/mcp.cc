// How an MCP server is connected to OpenCode: where it keeps its MCP servers,
// the entry Wispen writes or the steps it prints, and what to do next.
#include "runtimes/opencode/install/mcp/mcp.h"

#include <filesystem>
#include <string>

#include "internal/mcpconnect/target/target.h"
#include "runtimes/opencode/discover/discover.h"

#ifndef WISPEN_OPENCODE_SCHEMA_URL
#define WISPEN_OPENCODE_SCHEMA_URL "https://opencode.ai/config.json"
#endif

namespace wispen::runtimes::opencode::install::mcp {

namespace fs = std::filesystem;
using mcpconnect::authHeader;
using mcpconnect::existsNotDir;
using mcpconnect::Fields;
using mcpconnect::member;
using mcpconnect::NewTarget;
using mcpconnect::Target;

namespace {

Result<std::string> openCodePath(const std::string& home) {
  auto dir = opencode::discover::OpenCodeConfigDir(home);
  if (!dir) return dir.error();
  const fs::path json = fs::path(*dir) / "opencode.json";
  if (existsNotDir(json)) return json.string();
  return (fs::path(*dir) / "opencode.jsonc").string();
}

}  // namespace

Target McpTarget() {
  Target c = NewTarget(catalog::Runtime::kOpenCode, "OpenCode");
  c.Automatic = true;
  c.path = openCodePath;
  c.container = {"mcp"};
  c.entry = [](const std::string& url, const std::string& var) {
    Fields f{member("type", jsonc::String("remote")), member("url", jsonc::String(url)),
             member("enabled", jsonc::Bool(true))};
    if (!var.empty()) {
      f.push_back(member("oauth", jsonc::Bool(false)));
      f.push_back(authHeader("Bearer {env:" + var + "}"));
    }
    return f;
  };
  c.skeleton = {member("$schema", jsonc::String(WISPEN_OPENCODE_SCHEMA_URL))};
  c.switchable = true;
  c.oauthNext = "Run `opencode mcp auth wispen-managed`.";
  c.tokenNext = "Set %s in the environment OpenCode starts from.";
  return c;
}

}  // namespace wispen::runtimes::opencode::install::mcp
