#include "runtimes/claude/store/locations.h"

#include "runtimes/claude/store/store.h"
#include "internal/sessionfs/sessionfs.h"
#include "lib/sys/sys.h"

namespace wispen::claudesession {
namespace {

std::string Env(const char* name) { return std::string(sys::TrimSpace(sys::GetenvOr(name))); }

std::string JoinUnder(const std::string& a, const std::string& b) {
  if (!a.empty() && a.back() == '/') return a + b;
  return a + "/" + b;
}

bool BlankHome(const std::string& s) { return sys::TrimSpace(s).empty(); }

}  // namespace

InstallDir InstallConfigDir(const std::string& home) {
  std::string config = Env("CLAUDE_CONFIG_DIR");
  std::string injected = Env("ORCA_CLAUDE_INJECTED_CONFIG_DIR");
  if (!config.empty() && !injected.empty() &&
      sessionfs::detail::Clean(config) == sessionfs::detail::Clean(injected)) {
    std::string user = Env("ORCA_CLAUDE_USER_CONFIG_DIR");
    if (!user.empty()) return {user, true};
    if (BlankHome(home)) return {"", true};
    return {JoinUnder(home, ".claude"), true};
  }
  return {ConfigDir(home), false};
}

std::string StateFile(const std::string& home) {
  std::string config = Env("CLAUDE_CONFIG_DIR");
  if (!config.empty()) return JoinUnder(config, ".claude.json");
  if (BlankHome(home)) return "";
  return JoinUnder(home, ".claude.json");
}

std::string InstallStateFile(const std::string& home) {
  if (!InstallConfigDir(home).injected) return StateFile(home);
  std::string user = Env("ORCA_CLAUDE_USER_CONFIG_DIR");
  if (!user.empty()) return JoinUnder(user, ".claude.json");
  if (BlankHome(home)) return "";
  return JoinUnder(home, ".claude.json");
}

}  // namespace wispen::claudesession
