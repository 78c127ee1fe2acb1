#include "runtimes/factory/install/factory.h"

namespace wispen::endpoint::hooks {

namespace fs = std::filesystem;
using detail::IsUser;

Result<fs::path> factorySettingsPath(const Level& level) {
  if (IsUser(level)) {
    auto home = UserHomeDir();
    if (!home) return home.error();
    return fs::path(*home) / ".factory" / "settings.json";
  }
  if (level == kLevelProject) return ProjectSettingsFile(".factory", "settings.json");
  return UnknownLevelError(level);
}

namespace detail {

GroupSet installFactorySettings(const std::string& prefix) {
  return SettingsGroups(prefix, {{"SessionStart", "", "session-start", 0},
                                 {"UserPromptSubmit", "", "prompt-submit", 30},
                                 {"PreToolUse", kFactoryToolMatcher.data(), "pre-tool", 0},
                                 {"PostToolUse", kFactoryToolMatcher.data(), "post-tool", 0},
                                 {"Stop", "", "stop", 45},
                                 {"SessionEnd", "", "session-end", 0}});
}

}  // namespace detail

const runtimeHooks& FactoryRuntime() {
  static const auto* r = new runtimeHooks(SettingsRuntimeHooks({
      .runtime = runtimes::catalog::Runtime::kFactory,
      .path = factorySettingsPath,
      .groups = [](const std::string& prefix,
                   CommandForm) { return detail::installFactorySettings(prefix); },
  }));
  return *r;
}

Result<FactoryStatus> InstallFactory(const Level& l, const std::string& p, bool u) {
  return InstallSettingsHooks(FactoryRuntime(), "", l, p, u);
}
Result<FactoryStatus> UninstallFactory(const Level& l, const std::string& p, bool u) {
  return UninstallSettingsHooks(FactoryRuntime(), l, p, u);
}
FactoryStatus FactoryHookStatus(const Level& l, const std::string& p, bool u) {
  return SettingsHookStatus(FactoryRuntime(), "", l, p, u);
}

}  // namespace wispen::endpoint::hooks
