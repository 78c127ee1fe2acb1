// Where Claude Code keeps its configuration folder and its per-user state
// file, for installers and the inventory. A launcher that starts Claude Code
// with a configuration folder of its own (named in
// ORCA_CLAUDE_INJECTED_CONFIG_DIR) is set aside in favour of the user's own
// configuration (ORCA_CLAUDE_USER_CONFIG_DIR).
#pragma once

#include <string>
#include <utility>

namespace wispen::claudesession {

struct InstallDir {
  std::string folder;
  bool injected = false;
};

// The configuration folder installers write to; empty when unknown.
InstallDir InstallConfigDir(const std::string& home);
// Claude Code's own .claude.json; empty when unknown.
std::string StateFile(const std::string& home);
// The .claude.json installers write to.
std::string InstallStateFile(const std::string& home);

}  // namespace wispen::claudesession
