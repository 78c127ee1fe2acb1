// Kimi Code: one [[hooks]] block per event it fires, each naming the hook
// word wispen-hooks maps it by, appended to its config.toml.
#include "runtimes/kimi/install/kimi.h"

#include <cstdint>
#include <vector>

#include "runtimes/catalog/catalog.h"

namespace wispen::endpoint::hooks {

namespace fs = std::filesystem;

namespace detail {

namespace {

struct kimiEventRow {
  std::string_view event, word;
  int64_t timeout;
};
constexpr kimiEventRow kKimiEventRows[] = {
    {"SessionStart", "session-start", 10},
    {"UserPromptSubmit", "prompt-submit", 30},
    {"PreToolUse", "pre-tool", 10},
    {"PostToolUse", "post-tool", 10},
    {"PostToolUseFailure", "post-tool", 10},
    {"PermissionRequest", "permission-request", 10},
    {"PermissionResult", "permission-request", 10},
    {"Stop", "stop", 45},
    {"SessionEnd", "session-end", 45},
    {"SubagentStart", "subagent-start", 10},
    {"SubagentStop", "subagent-stop", 10},
    {"PreCompact", "pre-compact", 10},
    {"PostCompact", "post-compact", 10},
};

std::vector<tomlHookEntry> KimiEntries(std::string_view prefix) {
  std::vector<tomlHookEntry> out;
  for (const kimiEventRow& r : kKimiEventRows) {
    out.push_back(
        {std::string(r.event), "", std::string(prefix) + " " + std::string(r.word), r.timeout});
  }
  return out;
}

}  // namespace

const tomlHookFamily& kimiFamily() {
  static const tomlHookFamily* const kFamily = new tomlHookFamily{
      .displayName =
          std::string(runtimes::catalog::DisplayName(runtimes::catalog::Runtime::kKimiCode)),
      .platform = std::string(runtimes::catalog::Platform(runtimes::catalog::Runtime::kKimiCode)),
      .marker =
          "# Wispen endpoint telemetry. Managed by `wispen endpoint hooks install --harness kimi`.",
      .event_key = "event",
      .matcher_key = "matcher",
      .unparsable = "Kimi Code refuses to start on a config it cannot load",
      .refused_file = "a config file Kimi Code refuses to start with",
      .keep_notes_after_own_block = false,
      .kept_from_decoded = false,
      .entries = KimiEntries};
  return *kFamily;
}

}  // namespace detail

Result<fs::path> kimiConfigPath(const Level& level) {
  auto dir = userOnlyConfigDir(
      level, "KIMI_CODE_HOME", ".kimi-code",
      "Kimi Code has no project-scoped hook configuration: it reads one user-level config.toml, "
      "and the project-local .kimi-code directory holds only a workspace override and an MCP "
      "server list. Install at user scope, which covers every project on this machine, or point "
      "KIMI_CODE_HOME at a per-project data root and install again under it");
  if (!dir) return dir.error();
  return *dir / "config.toml";
}

const runtimeHooks& KimiRuntime() {
  static const runtimeHooks* const kRecord = newTomlRuntime(detail::kimiFamily(), kimiConfigPath);
  return *kRecord;
}

Result<KimiStatus> InstallKimi(const Level& level, const std::string& log_path, bool user_mode) {
  auto r = installRuntimeHooks(KimiRuntime(), level, log_path, user_mode);
  if (!r) return r.error();
  return detail::statusFromResult(*r);
}

Result<KimiStatus> UninstallKimi(const Level& level, const std::string& log_path, bool user_mode) {
  auto r = uninstallRuntimeHooks(KimiRuntime(), level, log_path, user_mode);
  if (!r) return r.error();
  return detail::statusFromResult(*r);
}

KimiStatus KimiHookStatus(const Level& level, const std::string& log_path, bool user_mode) {
  return detail::statusFromResult(runtimeHookStatus(KimiRuntime(), level, log_path, user_mode));
}

}  // namespace wispen::endpoint::hooks
