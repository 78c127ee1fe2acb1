// Claude Code: its settings file per level, the ten hook events it gets, and
// the status extra that asks for a reinstall when an older pre-tool matcher
// is still in place.
#include "runtimes/claude/install/claude.h"

#include <string>
#include <vector>

#include "internal/endpoint/hooks/hooks.h"
#include "internal/endpoint/hooks/hooks_detail.h"
#include "internal/endpoint/hooks/status_writer.h"
#include "lib/json/writer.h"
#include "pkg/morvellanobserve/hookcmd/hookcmd.h"
#include "runtimes/claude/store/locations.h"

namespace wispen::endpoint::hooks {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kClaudePlatform = "claude";
constexpr std::string_view kClaudeName = "Claude Code";

}  // namespace

namespace detail {

GroupSet claudeGroups(const std::string& prefix) {
  struct Row {
    const char* event;
    std::string_view matcher;
    const char* word;
    double timeout;
  };
  const Row rows[] = {
      {"SessionStart", "", "session-start", 0},
      {"UserPromptSubmit", "", "prompt-submit", 30},
      {"PreToolUse", kClaudePreToolMatcher, "pre-tool", 0},
      {"PostToolUse", "*", "post-tool", 0},
      {"PostToolUseFailure", "*", "post-tool", 0},
      {"Stop", "", "stop", 45},
      {"SubagentStart", "", "subagent-start", 0},
      {"SubagentStop", "", "subagent-stop", 0},
      {"PermissionRequest", "*", "permission-request", 0},
      {"SessionEnd", "", "session-end", 0},
  };
  GroupSet set;
  for (const Row& row : rows) {
    settingsHookRef ref;
    ref.Type = "command";
    ref.Command = prefix + " " + row.word;
    ref.Timeout = row.timeout;
    settingsHookGroup group;
    group.Matcher = std::string(row.matcher);
    group.Hooks.push_back(std::move(ref));
    set.emplace_back(row.event, std::vector{std::move(group)});
  }
  return set;
}

bool claudePreToolMatcherNeedsReinstall(const fs::path& path) {
  auto file = readSettingsHooks(path);
  if (!file) return false;
  auto it = file->hooks.find("PreToolUse");
  if (it == file->hooks.end()) return false;
  for (const settingsHookGroup& group : it->second.groups) {
    for (const settingsHookRef& ref : group.Hooks) {
      if (isSettingsEndpointHookCommand(ref.Command, kClaudePlatform) &&
          morvellanobserve::hookcmd::Runs(ref.Command, kClaudePlatform, "pre-tool") &&
          group.Matcher != kClaudePreToolMatcher) {
        return true;
      }
    }
  }
  return false;
}

}  // namespace detail

Result<fs::path> claudeSettingsPath(const Level& level) {
  if (level.empty() || level == kLevelUser) {
    auto home = UserHomeDir();
    if (!home) return home.error();
    claudesession::InstallDir dir = claudesession::InstallConfigDir(*home);
    if (dir.folder.empty()) return errors::New("home directory is empty");
    return fs::path(dir.folder) / "settings.json";
  }
  if (level == kLevelProject) {
    auto cwd = WorkingDir();
    if (!cwd) return cwd.error();
    return fs::path(*cwd) / ".claude" / "settings.json";
  }
  return UnknownLevelError(level);
}

const runtimeHooks& ClaudeRuntime() {
  static const runtimeHooks* const kRecord = new runtimeHooks{
      std::string(kClaudeName),
      claudeSettingsPath,
      [](const fs::path& settings, const fs::path& program, const std::string& log,
         const fs::path& config) -> Status {
        std::string prefix =
            endpointCommandPrefix(kClaudePlatform, program.string(), log, config.string());
        return detail::installSettingsEndpointHookGroups(settings, kClaudePlatform,
                                                         detail::claudeGroups(prefix));
      },
      [](const fs::path& settings) {
        return detail::removeSettingsEndpointHooks(settings, kClaudePlatform);
      },
      [](const fs::path& settings) {
        return detail::isSettingsEndpointInstalledAt(settings, kClaudePlatform);
      },
  };
  return *kRecord;
}

namespace {

ClaudeStatus ClaudeStatusFromResult(const runtimeHookResult& r) {
  ClaudeStatus s;
  s.installed = r.Installed;
  s.binary_path = r.BinaryPath;
  s.settings_path = r.SettingsPath;
  s.message = r.Message;
  return s;
}

}  // namespace

std::string EncodeClaudeStatus(const ClaudeStatus& status) {
  return detail::StatusWriter()
      .Bool("installed", status.installed)
      .Flag("needs_reinstall", status.needs_reinstall)
      .Text("binary_path", status.binary_path)
      .Text("settings_path", status.settings_path)
      .Text("message", status.message)
      .Take();
}

Result<ClaudeStatus> InstallClaude(const Level& level, const std::string& log_path,
                                   bool user_mode) {
  auto r = installRuntimeHooks(ClaudeRuntime(), level, log_path, user_mode);
  if (!r) return r.error();
  return ClaudeStatusFromResult(*r);
}

Result<ClaudeStatus> UninstallClaude(const Level& level, const std::string& log_path,
                                     bool user_mode) {
  auto r = uninstallRuntimeHooks(ClaudeRuntime(), level, log_path, user_mode);
  if (!r) return r.error();
  return ClaudeStatusFromResult(*r);
}

ClaudeStatus ClaudeHookStatus(const Level& level, const std::string& log_path, bool user_mode) {
  ClaudeStatus s =
      ClaudeStatusFromResult(runtimeHookStatus(ClaudeRuntime(), level, log_path, user_mode));
  if (s.installed && detail::claudePreToolMatcherNeedsReinstall(s.settings_path)) {
    s.needs_reinstall = true;
    std::string command = "wispen endpoint hooks install --harness claude";
    if (level == kLevelProject) command += " --level project";
    s.message = "Wispen's Claude Code pre-tool hook uses an older matcher; rerun " + command +
                " to rewrite it";
  }
  return s;
}

}  // namespace wispen::endpoint::hooks
