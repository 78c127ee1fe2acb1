#include "runtimes/cortex/install/cortex.h"

#include <map>
#include <string>
#include <vector>

#include "lib/sys/sys.h"
#include "pkg/morvellanobserve/hookcmd/hookcmd.h"

namespace wispen::endpoint::hooks {

namespace fs = std::filesystem;
using detail::IsUser;

namespace {

constexpr std::string_view kCortexTrustNote =
    "; Cortex Code runs project hooks only in a folder you have trusted";

}  // namespace

Result<std::string> CortexHomeDirForHome(const std::string& home) {
  const std::string cortex = TrimmedEnv("CORTEX_HOME");
  if (!cortex.empty()) {
    std::error_code ec;
    fs::path abs = fs::absolute(cortex, ec);
    return ec ? cortex : abs.lexically_normal().string();
  }
  std::string snow = TrimmedEnv("SNOWFLAKE_HOME");
  if (snow.empty()) {
    if (sys::TrimSpace(home).empty()) return errors::New("home directory is empty");
    snow = (fs::path(home) / ".snowflake").string();
  }
  return (fs::path(snow) / "cortex").string();
}

Result<fs::path> CortexHooksPath(const Level& level) {
  if (IsUser(level)) {
    auto home = UserHomeDir();
    const bool env = !TrimmedEnv("CORTEX_HOME").empty() || !TrimmedEnv("SNOWFLAKE_HOME").empty();
    if (!home && !env) return home.error();
    auto dir = CortexHomeDirForHome(home ? *home : std::string());
    if (!dir) return dir.error();
    return fs::path(*dir) / "hooks.json";
  }
  if (level == kLevelProject) return ProjectSettingsFile(".cortex", "settings.json");
  return UnknownLevelError(level);
}

namespace detail {

GroupSet installCortexHooks(const std::string& prefix, std::string_view suffix) {
  // One entry per hook word of the Claude-style event table.
  static const std::map<std::string, double> kTimeouts = {
      {"prompt-submit", 30}, {"pre-tool", 10}, {"post-tool", 10}, {"stop", 45}};
  GroupSet set;
  for (const auto& [word, event] : morvellanobserve::hookcmd::ClaudeEventByHook()) {
    settingsHookRef ref;
    ref.Type = "command";
    ref.Command = prefix + " " + word + std::string(suffix);
    auto t = kTimeouts.find(word);
    ref.Timeout = t == kTimeouts.end() ? 0 : t->second;
    settingsHookGroup group;
    group.Hooks.push_back(std::move(ref));
    set.emplace_back(event, std::vector{std::move(group)});
  }
  return set;
}

}  // namespace detail

const runtimeHooks& CortexRuntime() {
  static const auto* r = new runtimeHooks(SettingsRuntimeHooks({
      .runtime = runtimes::catalog::Runtime::kCortexCode,
      .path = CortexHooksPath,
      .groups =
          [](const std::string& prefix, CommandForm form) {
            // The exit-status clause belongs to PowerShell lines only.
            return detail::installCortexHooks(
                prefix, form == CommandForm::kPowerShell ? "; exit $LASTEXITCODE" : "");
          },
      .windows_form = CommandForm::kPowerShell,
  }));
  return *r;
}

Result<CortexStatus> InstallCortex(const Level& l, const std::string& p, bool u) {
  return InstallSettingsHooks(CortexRuntime(), kCortexTrustNote, l, p, u);
}
Result<CortexStatus> UninstallCortex(const Level& l, const std::string& p, bool u) {
  return UninstallSettingsHooks(CortexRuntime(), l, p, u);
}
CortexStatus CortexHookStatus(const Level& l, const std::string& p, bool u) {
  return SettingsHookStatus(CortexRuntime(), kCortexTrustNote, l, p, u);
}

}  // namespace wispen::endpoint::hooks
