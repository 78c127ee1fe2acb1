#include "runtimes/auggie/install/auggie.h"

#include "lib/homepath/homepath.h"
#include "lib/sys/sys.h"

namespace wispen::endpoint::hooks {

namespace fs = std::filesystem;
using detail::IsUser;

Result<std::string> AuggieAgentDirForHome(const std::string& home) {
  for (const char* var : {"AUGGIE_CODING_AGENT_DIR", "AUGMENT_CACHE_DIR"}) {
    const std::string v = TrimmedEnv(var);
    if (v.empty()) continue;
    auto expanded = homepath::ExpandTilde(v, home);
    return expanded ? *expanded : v;
  }
  if (sys::TrimSpace(home).empty()) return errors::New("home directory is empty");
  return (fs::path(home) / ".augment").string();
}

Result<fs::path> auggieSettingsPath(const Level& level) {
  if (IsUser(level)) {
    auto home = UserHomeDir();
    if (!home) return home.error();
    auto dir = AuggieAgentDirForHome(*home);
    if (!dir) return dir.error();
    return fs::path(*dir) / "settings.json";
  }
  if (level == kLevelProject) return ProjectSettingsFile(".augment", "settings.json");
  return UnknownLevelError(level);
}

namespace detail {

GroupSet auggieEndpointHooks(const std::string& prefix) {
  return SettingsGroups(prefix, {{"SessionStart", "", "session-start", 30000},
                                 {"PromptSubmit", "", "prompt-submit", 30000},
                                 {"PreToolUse", "", "pre-tool", 30000, true},
                                 {"PostToolUse", "", "post-tool", 30000, true},
                                 {"Stop", "", "stop", 30000},
                                 {"SessionEnd", "", "session-end", 5000}});
}

}  // namespace detail

const runtimeHooks& AuggieRuntime() {
  static const auto* r = new runtimeHooks(SettingsRuntimeHooks({
      .runtime = runtimes::catalog::Runtime::kAuggie,
      .path = auggieSettingsPath,
      .groups = [](const std::string& prefix,
                   CommandForm) { return detail::auggieEndpointHooks(prefix); },
      .windows_form = CommandForm::kWindowsCmd,
  }));
  return *r;
}

Result<AuggieStatus> InstallAuggie(const Level& l, const std::string& p, bool u) {
  return InstallSettingsHooks(AuggieRuntime(), "", l, p, u);
}
Result<AuggieStatus> UninstallAuggie(const Level& l, const std::string& p, bool u) {
  return UninstallSettingsHooks(AuggieRuntime(), l, p, u);
}
AuggieStatus AuggieHookStatus(const Level& l, const std::string& p, bool u) {
  return SettingsHookStatus(AuggieRuntime(), "", l, p, u);
}

}  // namespace wispen::endpoint::hooks
