// `wispen mcp managed apply|remove|status`: an administrator pushes remote
// MCP servers into the machine-wide configuration of the runtimes that take
// them. The file work is the mcpmanaged package's and the runtimes' writers'.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "internal/mcpmanaged/managed.h"
#include "lib/cli/cli.h"
#include "lib/errors/errors.h"

namespace wispen::cmd {

// Where the commands find the system paths and whether they may write.
struct mcpManagedEnv {
  std::function<errors::Result<mcpmanaged::Paths>()> paths;
  std::function<bool()> privileged;
};
// The running system's paths and its privilege test.
mcpManagedEnv defaultMCPManagedEnv();

// The `managed` group with its three commands over `env`.
std::unique_ptr<cli::Command> NewMCPManagedCommand(mcpManagedEnv env = defaultMCPManagedEnv());

// The runtimes the --harness values name (each one's first command name); "unsupported --harness %q; ...".
errors::Result<std::vector<std::string>> mcpManagedRuntimes(const std::vector<std::string>& values);

}  // namespace wispen::cmd
