// The hook installer frame: writing the carried hook handler into the base
// directory, the hook command lines, and the records each runtime's
// installer (under runtimes/<name>/install/) fills in. Edits other programs' files through
// internal/foreignfile and keeps everything that is not the system's own. Depends on
// internal/embedded, internal/runtimelog/config, runtimes/claude/store, the hookcmd recognition,
// lib/json and lib/yaml; never on the command tree.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include "lib/errors/errors.h"

namespace wispen::endpoint::hooks {

// Where hooks are installed: "user" (also what an empty level means) or
// "project" (under the working directory). Resolvers refuse any other value
// with "unknown hook level %q".
using Level = std::string;
inline constexpr std::string_view kLevelUser = "user";
inline constexpr std::string_view kLevelProject = "project";

// "unknown hook level \"<level>\"".
Error UnknownLevelError(std::string_view level);

// The path the parts `user` name below the home at the user level (also
// what an empty level means), and the one the parts `project` name below the
// working folder at the project level; any other level is refused with
// UnknownLevelError. The home's and the working folder's errors come back
// as they are.
Result<std::filesystem::path> LevelPath(const Level& level,
                                        std::initializer_list<std::string_view> user,
                                        std::initializer_list<std::string_view> project);

// One runtime: its display name and the four operations on its own file.
struct runtimeHooks {
  std::string displayName;
  // The runtime file for a level.
  std::function<Result<std::filesystem::path>(const Level&)> settingsPath;
  // Writes the own entries: (settings path, handler path, log path, config path).
  std::function<Status(const std::filesystem::path&, const std::filesystem::path&,
                       const std::string&, const std::filesystem::path&)>
      write;
  // Takes the own entries out; true when something was taken out.
  std::function<Result<bool>(const std::filesystem::path&)> remove;
  // True when own entries are present; a file that cannot be read or parsed
  // counts as not installed.
  std::function<bool(const std::filesystem::path&)> installed;
};

// The common result of the frame operations.
struct runtimeHookResult {
  bool Installed = false;
  std::string BinaryPath;
  std::string SettingsPath;
  std::string Message;
};

// A runtime file that could not be parsed and was left unchanged. Its error
// text is "<Runtime> config <Path> could not be parsed and was left
// unchanged: <Err>" and its cause is Err.
struct UnreadableConfigError {
  std::string Runtime;
  std::string Path;
  Error Err;
  Error ToError() const;
};

// `err` as an UnreadableConfigError when it is (or wraps) a JSON syntax or
// type-mismatch error; any other error unchanged; no error stays none.
std::optional<Error> unreadableConfigError(std::string_view runtime,
                                           const std::filesystem::path& path,
                                           std::optional<Error> err);
// True for an error made by `unreadableConfigError` (a sweep over all
// runtimes reports it as a warning and goes on).
bool IsUnreadableConfig(const Error& err);

// The operating system's answers the resolvers ask for; replaceable in tests.
Result<std::string> DefaultUserHomeDir();
extern std::function<Result<std::string>()> UserHomeDir;
Result<std::string> DefaultWorkingDir();
extern std::function<Result<std::string>()> WorkingDir;

// Frame operations. Install: the carried handler must be present and fit
// this host ("no hooks binary embedded; run make build-hooks-current",
// "embedded hooks binary is not usable on this host: ..."), an empty log path
// becomes the mode's default, the runtime file's folder is created (0755),
// the handler is written (a temporary file renamed over the old one, 0755),
// then the runtime's entries. Errors of the steps come back unchanged and
// nothing done before is undone.
Result<runtimeHookResult> installRuntimeHooks(const runtimeHooks& record, const Level& level,
                                              const std::string& log_path, bool user_mode);
// Takes the runtime's own entries out; the handler stays in place.
Result<runtimeHookResult> uninstallRuntimeHooks(const runtimeHooks& record, const Level& level,
                                                const std::string& log_path, bool user_mode);
// Never fails: a resolution error becomes the message.
runtimeHookResult runtimeHookStatus(const runtimeHooks& record, const Level& level,
                                    const std::string& log_path, bool user_mode);
bool isRuntimeInstalled(const runtimeHooks& record, const Level& level);

// <base dir of the mode>/hooks/wispen-hooks.
std::filesystem::path endpointHookBinaryPath(bool user_mode);
// Writes the carried handler there and returns the path.
Result<std::filesystem::path> writeEndpointHookBinary(bool user_mode);
// The runtime log that hook lines name when none is given.
std::string defaultLogPath(bool user_mode);
// The configuration hook lines name: the system one for a log under a system
// location, else the mode's own.
std::filesystem::path endpointConfigPathForHook(const std::string& log_path, bool user_mode);
// True when `path`, compared without regard to letter case or slash
// direction, lies in the system log folder or the system base folder (the
// folder itself included).
bool underSystemLocation(const std::string& path);

// Hook command prefixes (the handler, --platform, and --log / --config when
// the path is not empty); each hook entry appends " <hook word>".
// POSIX shell: paths in single quotes, a quote inside as '\''.
std::string endpointCommandPrefix(std::string_view platform, std::string_view program,
                                  std::string_view log_path, std::string_view config_path);
// Windows cmd: paths in double quotes, nothing escaped.
std::string windowsCmdCommandPrefix(std::string_view platform, std::string_view program,
                                    std::string_view log_path, std::string_view config_path);
// PowerShell: a leading "&", paths in single quotes with a quote doubled.
std::string powershellCommandPrefix(std::string_view platform, std::string_view program,
                                    std::string_view log_path, std::string_view config_path);

// The quoting form of a runtime's command line on this host.
enum class CommandForm { kPosix, kWindowsCmd, kPowerShell };
// The form the runtimes that use cmd or PowerShell on Windows get here: the
// POSIX form on every other host. Replaceable so tests can act as Windows.
CommandForm DefaultShellCommandForm(CommandForm windows_form);
extern std::function<CommandForm(CommandForm)> ShellCommandForm;
// The prefix in the given form.
std::string commandPrefix(CommandForm form, std::string_view platform, std::string_view program,
                          std::string_view log_path, std::string_view config_path);

// Whether a JSON document (or, when it is not JSON, a YAML one) holds a
// "command" text that is an own hook line for `platform`, at any depth. A
// document that is neither fails with the YAML reader's error.
Result<bool> ConfigHasEndpointHook(std::string_view document, std::string_view platform);

}  // namespace wispen::endpoint::hooks
