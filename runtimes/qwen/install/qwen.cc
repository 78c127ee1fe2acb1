#include "runtimes/qwen/install/qwen.h"

#include "lib/homepath/homepath.h"
#include "lib/sys/sys.h"

namespace wispen::endpoint::hooks {

namespace fs = std::filesystem;
using detail::IsUser;

namespace {

constexpr std::string_view kQwenTrustNote =
    "; Qwen Code runs project hooks only in a trusted folder";

}  // namespace

Result<std::string> QwenUserDirForHome(const std::string& home) {
  const std::string qwen = sys::GetenvOr("QWEN_HOME");
  if (!qwen.empty()) {
    auto expanded = homepath::ExpandTilde(qwen, home);
    if (!expanded) return errors::Wrap(expanded.error(), "resolve QWEN_HOME");
    std::error_code ec;
    fs::path abs = fs::absolute(*expanded, ec);
    return ec ? *expanded : abs.lexically_normal().string();
  }
  if (sys::TrimSpace(home).empty()) {
    return errors::New("home directory is required to resolve Qwen Code's directory");
  }
  return (fs::path(home) / ".qwen").string();
}

Result<std::string> QwenUserDir() {
  if (!sys::GetenvOr("QWEN_HOME").empty()) {
    auto home = UserHomeDir();
    return QwenUserDirForHome(home ? *home : std::string());
  }
  auto home = UserHomeDir();
  if (!home) return home.error();
  return QwenUserDirForHome(*home);
}

Result<fs::path> QwenSettingsPathForHome(const Level& level, const std::string& home) {
  if (IsUser(level)) {
    auto dir = QwenUserDirForHome(home);
    if (!dir) return dir.error();
    return fs::path(*dir) / "settings.json";
  }
  if (level == kLevelProject) return ProjectSettingsFile(".qwen", "settings.json");
  return UnknownLevelError(level);
}

Result<fs::path> QwenSettingsPath(const Level& level) {
  if (IsUser(level)) {
    auto dir = QwenUserDir();
    if (!dir) return dir.error();
    return fs::path(*dir) / "settings.json";
  }
  return QwenSettingsPathForHome(level, "");
}

namespace detail {

GroupSet installQwenSettings(const std::string& prefix) {
  return SettingsGroups(prefix,
                        {{"SessionStart", "", "session-start", 0},
                         {"UserPromptSubmit", "", "prompt-submit", 30000},
                         {"PreToolUse", "*", "pre-tool", 10000},
                         {"PostToolUse", "*", "post-tool", 10000},
                         {"PostToolUseFailure", "*", "post-tool", 10000},
                         {"PermissionRequest", "*", "permission-request", 10000},
                         {"Stop", "", "stop", 45000},
                         {"SubagentStart", "", "subagent-start", 0},
                         {"SubagentStop", "", "subagent-stop", 0},
                         {"SessionEnd", "", "session-end", 0}},
                        "bash");
}

}  // namespace detail

const runtimeHooks& QwenRuntime() {
  static const auto* r = new runtimeHooks(SettingsRuntimeHooks({
      .runtime = runtimes::catalog::Runtime::kQwenCode,
      .path = QwenSettingsPath,
      .groups = [](const std::string& prefix,
                   CommandForm) { return detail::installQwenSettings(prefix); },
  }));
  return *r;
}

Result<QwenStatus> InstallQwen(const Level& l, const std::string& p, bool u) {
  return InstallSettingsHooks(QwenRuntime(), kQwenTrustNote, l, p, u);
}
Result<QwenStatus> UninstallQwen(const Level& l, const std::string& p, bool u) {
  return UninstallSettingsHooks(QwenRuntime(), l, p, u);
}
QwenStatus QwenHookStatus(const Level& l, const std::string& p, bool u) {
  return SettingsHookStatus(QwenRuntime(), kQwenTrustNote, l, p, u);
}

}  // namespace wispen::endpoint::hooks
