#include "runtimes/junie/install/junie.h"

#include "lib/sys/sys.h"

namespace wispen::endpoint::hooks {

namespace fs = std::filesystem;
using detail::IsUser;

Result<std::string> JunieHomeDirForHome(const std::string& home) {
  const std::string junie = TrimmedEnv("JUNIE_HOME");
  if (!junie.empty()) return junie;
  if (sys::TrimSpace(home).empty()) return errors::New("home directory is empty");
  return (fs::path(home) / ".junie").string();
}

Result<fs::path> junieConfigPath(const Level& level) {
  if (IsUser(level)) {
    auto home = UserHomeDir();
    if (!home && TrimmedEnv("JUNIE_HOME").empty()) return home.error();
    auto dir = JunieHomeDirForHome(home ? *home : std::string());
    if (!dir) return dir.error();
    return fs::path(*dir) / "config.json";
  }
  if (level == kLevelProject) return errors::New(std::string(kJunieProjectRefusal));
  return UnknownLevelError(level);
}

namespace detail {

GroupSet junieEndpointHooks(const std::string& prefix) {
  return SettingsGroups(prefix, {{"SessionStart", "", "session-start", 30},
                                 {"UserPromptSubmit", "", "prompt-submit", 30},
                                 {"PreToolUse", "", "pre-tool", 30},
                                 {"PostToolUse", "", "post-tool", 30},
                                 {"Stop", "", "stop", 30},
                                 {"SessionEnd", "", "session-end", 5}});
}

}  // namespace detail

const runtimeHooks& JunieRuntime() {
  static const auto* r = new runtimeHooks(SettingsRuntimeHooks({
      .runtime = runtimes::catalog::Runtime::kJunie,
      .path = junieConfigPath,
      .groups = [](const std::string& prefix,
                   CommandForm) { return detail::junieEndpointHooks(prefix); },
      .windows_form = CommandForm::kWindowsCmd,
  }));
  return *r;
}

Result<JunieStatus> InstallJunie(const Level& l, const std::string& p, bool u) {
  return InstallSettingsHooks(JunieRuntime(), "", l, p, u);
}
Result<JunieStatus> UninstallJunie(const Level& l, const std::string& p, bool u) {
  return UninstallSettingsHooks(JunieRuntime(), l, p, u);
}
JunieStatus JunieHookStatus(const Level& l, const std::string& p, bool u) {
  return SettingsHookStatus(JunieRuntime(), "", l, p, u);
}

}  // namespace wispen::endpoint::hooks
