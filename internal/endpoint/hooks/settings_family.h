// The runtimes whose hooks live in a Claude-style settings file share one
// scaffold: a record per runtime (its file per level, its event entries, the
// Windows shell form of its commands) and the install, uninstall and status
// over it, with an optional project-trust note. Each runtime's own settings live in
// its install folder. Part of internal/endpoint/hooks; names no runtime.
#pragma once

#include <filesystem>
#include <initializer_list>
#include <string>
#include <string_view>

#include "internal/endpoint/hooks/hookfiles.h"
#include "internal/endpoint/hooks/hooks.h"
#include "internal/endpoint/hooks/hooks_detail.h"
#include "runtimes/catalog/catalog.h"

namespace wispen::endpoint::hooks {

// One entry of a settings file: the event, its matcher (empty: none), the
// hook word, the timeout in the runtime's unit and whether the runtime is
// asked to pass MCP metadata.
struct SettingsHookRow {
  const char* event;
  const char* matcher;
  const char* word;
  double timeout;
  bool mcp_metadata = false;
};

// One group per row, each with one command entry: the prefix, the word and
// `suffix`, with `shell` as the entry's shell when set.
detail::GroupSet SettingsGroups(const std::string& prefix,
                                std::initializer_list<SettingsHookRow> rows,
                                std::string_view shell = "", std::string_view suffix = "");

// The project-level file `folder`/`file` under the working directory.
Result<std::filesystem::path> ProjectSettingsFile(std::string_view folder, std::string_view file);

// The value of an environment variable with surrounding space trimmed.
std::string TrimmedEnv(const char* name);

// A settings-file runtime. The record's name is the runtime's hook display
// name and its platform word the runtime's first. A file that does not
// parse fails install and remove with an UnreadableConfigError naming the
// file and the line, and is left unchanged.
struct SettingsRuntime {
  runtimes::catalog::Runtime runtime;
  Result<std::filesystem::path> (*path)(const Level&);
  // The entries for a command prefix in `form`.
  detail::GroupSet (*groups)(const std::string& prefix, CommandForm form);
  // The form of the commands on Windows; POSIX on every other host.
  CommandForm windows_form = CommandForm::kPosix;
};

// The installer frame's record of a settings-file runtime.
runtimeHooks SettingsRuntimeHooks(const SettingsRuntime& runtime);

// Install, uninstall and status through a record. A non-empty `trust_note`
// is added at project level to a message that does not yet mention trust.
Result<HookFileStatus> InstallSettingsHooks(const runtimeHooks& hooks, std::string_view trust_note,
                                            const Level& level, const std::string& log_path,
                                            bool user_mode);
Result<HookFileStatus> UninstallSettingsHooks(const runtimeHooks& hooks, const Level& level,
                                              const std::string& log_path, bool user_mode);
HookFileStatus SettingsHookStatus(const runtimeHooks& hooks, std::string_view trust_note,
                                  const Level& level, const std::string& log_path, bool user_mode);

}  // namespace wispen::endpoint::hooks
