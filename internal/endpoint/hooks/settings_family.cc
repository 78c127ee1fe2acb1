// The settings-file runtimes' scaffold: command prefixes, entry groups, the
// installer frame's record and the trust note.
#include "internal/endpoint/hooks/settings_family.h"

#include <string>
#include <vector>

#include "lib/sys/sys.h"

namespace wispen::endpoint::hooks {

namespace fs = std::filesystem;
using detail::GroupSet;
using detail::settingsHookGroup;
using detail::settingsHookRef;

std::string TrimmedEnv(const char* name) {
  return std::string(sys::TrimSpace(sys::GetenvOr(name)));
}

Result<fs::path> ProjectSettingsFile(std::string_view folder, std::string_view file) {
  auto cwd = WorkingDir();
  if (!cwd) return cwd.error();
  return fs::path(*cwd) / std::string(folder) / std::string(file);
}

GroupSet SettingsGroups(const std::string& prefix, std::initializer_list<SettingsHookRow> rows,
                        std::string_view shell, std::string_view suffix) {
  GroupSet set;
  for (const SettingsHookRow& row : rows) {
    settingsHookRef ref;
    ref.Type = "command";
    ref.Command = prefix + " " + row.word + std::string(suffix);
    ref.Timeout = row.timeout;
    ref.Shell = std::string(shell);
    ref.IncludeMCPMetadata = row.mcp_metadata;
    settingsHookGroup group;
    group.Matcher = row.matcher;
    group.Hooks.push_back(std::move(ref));
    set.emplace_back(row.event, std::vector{std::move(group)});
  }
  return set;
}

runtimeHooks SettingsRuntimeHooks(const SettingsRuntime& runtime) {
  namespace catalog = runtimes::catalog;
  const catalog::Descriptor& d = catalog::Describe(runtime.runtime);
  const std::string name(d.hook_display_name.empty() ? d.display_name : d.hook_display_name);
  const std::string p(catalog::Platform(runtime.runtime));
  const SettingsRuntime rt = runtime;
  return runtimeHooks{
      name,
      rt.path,
      [name, p, rt](const fs::path& settings, const fs::path& program, const std::string& log,
                    const fs::path& config) -> Status {
        const CommandForm form = ShellCommandForm(rt.windows_form);
        Status st = detail::installSettingsEndpointHookGroups(
            settings, p,
            rt.groups(commandPrefix(form, p, program.string(), log, config.string()), form));
        if (st) return st;
        return *unreadableConfigError(name, settings, st.error());
      },
      [name, p](const fs::path& settings) -> Result<bool> {
        auto r = detail::removeSettingsEndpointHooks(settings, p);
        if (r) return r;
        return *unreadableConfigError(name, settings, r.error());
      },
      [p](const fs::path& settings) { return detail::isSettingsEndpointInstalledAt(settings, p); },
  };
}

namespace {

// Appends a project-trust note to a non-empty message that has none yet.
void AddTrustNote(const Level& level, std::string& message, std::string_view note) {
  if (note.empty() || level != kLevelProject || message.empty()) return;
  if (message.find("trusted") != std::string::npos) return;
  message += note;
}

}  // namespace

Result<HookFileStatus> InstallSettingsHooks(const runtimeHooks& hooks, std::string_view trust_note,
                                            const Level& level, const std::string& log_path,
                                            bool user_mode) {
  auto r = installRuntimeHooks(hooks, level, log_path, user_mode);
  if (!r) return r.error();
  HookFileStatus s = detail::statusFromResult(*r);
  AddTrustNote(level, s.message, trust_note);
  return s;
}

Result<HookFileStatus> UninstallSettingsHooks(const runtimeHooks& hooks, const Level& level,
                                              const std::string& log_path, bool user_mode) {
  auto r = uninstallRuntimeHooks(hooks, level, log_path, user_mode);
  if (!r) return r.error();
  return detail::statusFromResult(*r);
}

HookFileStatus SettingsHookStatus(const runtimeHooks& hooks, std::string_view trust_note,
                                  const Level& level, const std::string& log_path, bool user_mode) {
  HookFileStatus s = detail::statusFromResult(runtimeHookStatus(hooks, level, log_path, user_mode));
  AddTrustNote(level, s.message, trust_note);
  return s;
}

}  // namespace wispen::endpoint::hooks
