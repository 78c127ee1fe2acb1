// How an MCP server is connected to Hermes Agent: where it keeps its MCP servers,
// the entry Wispen writes or the steps it prints, and what to do next.
#include "runtimes/hermes/install/mcp/mcp.h"

#include <filesystem>
#include <string>

#include "internal/mcpconnect/target/target.h"
#include "lib/sys/sys.h"
#include "runtimes/hermes/store/homes.h"

namespace wispen::runtimes::hermes::install::mcp {

namespace fs = std::filesystem;
using mcpconnect::kServerName;
using mcpconnect::NewTarget;
using mcpconnect::Target;

namespace {

std::string hermesLocation() {
  const std::string home = sys::AccountHome();
  auto resolved = hermessession::resolveHome(home);
  if (resolved.error || resolved.profile_home.empty()) {
    std::string why = resolved.error ? resolved.error->Message() : "the Hermes home is unknown";
    return "config.yaml in your Hermes home (" + why + ")";
  }
  return (fs::path(resolved.profile_home) / "config.yaml").string();
}

}  // namespace

Target McpTarget() {
  Target c = NewTarget(catalog::Runtime::kHermes, "Hermes Agent");
  c.manual = [](const std::string& url) {
    return "Add to " + hermesLocation() + ":\n" + "mcp_servers:\n  " + std::string(kServerName) +
           ":\n    url: " + url + "\n    headers:\n      Authorization: \"Bearer <token>\"";
  };
  return c;
}

}  // namespace wispen::runtimes::hermes::install::mcp
