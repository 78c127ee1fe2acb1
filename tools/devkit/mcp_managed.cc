// devkit mcp-managed: `wispen mcp managed` with the system paths placed under
// a scratch root and the privilege test skipped, so tests never touch /etc.
#include <ostream>
#include <span>
#include <string>
#include <vector>

#include "cmd/mcp/managed.h"
#include "internal/endpoint/harness/harness.h"
#include "internal/mcpmanaged/managed.h"
#include "tools/devkit/devkit.h"

namespace wispen::devkit {

// mcp-managed (apply|remove|status) --root DIR [--file PATH|-] [--harness LIST] [--dry-run] [--json]
Status RunMCPManaged(std::span<const std::string> args, std::istream&, std::ostream& out) {
  constexpr std::string_view kUsage =
      "usage: mcp-managed (apply|remove|status) --root DIR [--file PATH|-] [--harness LIST] "
      "[--dry-run] [--json]";
  std::vector<std::string> rest;
  std::string root;
  for (size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--root" && i + 1 < args.size()) {
      root = args[++i];
    } else if (args[i].starts_with("--root=")) {
      root = args[i].substr(7);
    } else {
      rest.push_back(args[i]);
    }
  }
  if (root.empty() || rest.empty() ||
      (rest[0] != "apply" && rest[0] != "remove" && rest[0] != "status")) {
    return errors::New(std::string(kUsage));
  }
  cmd::mcpManagedEnv env;
  env.paths = [root]() -> errors::Result<mcpmanaged::Paths> {
    auto p = mcpmanaged::DefaultPaths(endpoint::harness::RunningOS());
    if (!p) return p.error();
    for (auto& [runtime, files] : *p) {
      for (std::string* path : {&files.config, &files.policy}) {
        if (!path->empty()) *path = root + *path;
      }
    }
    return *p;
  };
  env.privileged = [] { return true; };
  auto managed = cmd::NewMCPManagedCommand(env);
  StreamWriter writer(out);
  managed->SetOut(&writer);
  managed->SetIn(0);
  managed->silence_errors = true;
  for (const auto& c : managed->Commands()) c->silence_errors = true;
  return managed->Execute(rest);
}

}  // namespace wispen::devkit
