// The installer frame: what every runtime's install, uninstall and status
// share.
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <string>

#include "internal/atomicfile/atomicfile.h"
#include "internal/embedded/embedded.h"
#include "internal/endpoint/hooks/hooks.h"
#include "internal/foreignfile/foreignfile.h"
#include "internal/runtimelog/config/config.h"
#include "lib/json/value.h"
#include "lib/sys/sys.h"
#include "lib/textquote/textquote.h"

namespace wispen::endpoint::hooks {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kUnreadableSuffix = " could not be parsed and was left unchanged";

bool IsBlank(std::string_view s) { return sys::TrimSpace(s).empty(); }

// Lexically cleaned, forward slashes, lower case, ending in exactly one "/".
std::string NormalForm(const std::string& path) {
  std::string s = fs::path(path).lexically_normal().string();
  for (char& c : s) {
    if (c == '\\') c = '/';
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  if (!s.empty() && s.back() == '/') s.pop_back();
  s += '/';
  return s;
}

}  // namespace

Error UnknownLevelError(std::string_view level) {
  return errors::Errorf("unknown hook level {}", textquote::Quote(level));
}

Result<fs::path> LevelPath(const Level& level, std::initializer_list<std::string_view> user,
                           std::initializer_list<std::string_view> project) {
  fs::path base;
  std::initializer_list<std::string_view> parts;
  if (level.empty() || level == kLevelUser) {
    auto home = UserHomeDir();
    if (!home) return home.error();
    base = *home;
    parts = user;
  } else if (level == kLevelProject) {
    auto cwd = WorkingDir();
    if (!cwd) return cwd.error();
    base = *cwd;
    parts = project;
  } else {
    return UnknownLevelError(level);
  }
  for (std::string_view part : parts) base /= part;
  return base;
}

Error UnreadableConfigError::ToError() const {
  return errors::Wrap(Err, "{} config {}{}", Runtime, Path, kUnreadableSuffix);
}

std::optional<Error> unreadableConfigError(std::string_view runtime, const fs::path& path,
                                           std::optional<Error> err) {
  if (!err) return std::nullopt;
  if (errors::Is(*err, json::ErrSyntax) || errors::Is(*err, json::ErrEndOfInput) ||
      errors::Is(*err, json::ErrTrailingData) || errors::Is(*err, json::ErrType)) {
    // The reader's error names a byte offset at most: the file read again
    // gives the line and column it stopped at.
    Error cause = *err;
    if (auto bytes = foreignfile::Read(path)) {
      if (auto at = json::FailurePosition(*bytes)) {
        cause = errors::Wrap(*err, "line {} column {}", at->line, at->column);
      }
    }
    return UnreadableConfigError{std::string(runtime), path.string(), cause}.ToError();
  }
  return err;
}

bool IsUnreadableConfig(const Error& err) {
  const std::string& context = err.Context();
  return err.Causes().size() == 1 && context.size() > kUnreadableSuffix.size() &&
         std::string_view(context).substr(context.size() - kUnreadableSuffix.size()) ==
             kUnreadableSuffix;
}

Result<std::string> DefaultUserHomeDir() {
  std::string home = sys::GetenvOr("HOME");
  if (home.empty()) return errors::New("$HOME is not defined");
  return home;
}

Result<std::string> DefaultWorkingDir() {
  char buf[PATH_MAX];
  if (::getcwd(buf, sizeof buf) == nullptr) return sys::ErrnoError(errno, "getwd");
  return std::string(buf);
}

fs::path endpointHookBinaryPath(bool user_mode) {
  // One join rather than two: each `/` of a path splits it into its parts
  // again, and a status asks for this path once per hook target.
  fs::path path = runtimelog::config::BaseDir(user_mode);
  path /= "hooks/wispen-hooks";
  return path;
}

Result<fs::path> writeEndpointHookBinary(bool user_mode) {
  fs::path path = endpointHookBinaryPath(user_mode);
  if (auto st = sys::MkdirAll(path.parent_path(), 0755); !st) return st.error();
  // A temporary file renamed over the old handler: a runtime that starts a
  // hook during an install finds either the old or the new program, never a
  // missing or half-written one.
  if (auto st = atomicfile::Write(path, embedded::HookBinary(), 0755); !st) return st.error();
  return path;
}

std::string defaultLogPath(bool user_mode) {
  if (user_mode) {
    std::string home = sys::GetenvOr("HOME");
    if (!IsBlank(home)) {
      return (fs::path(home) / ".wispen" / "endpoint" / "logs" / "runtime.jsonl").string();
    }
  }
  return runtimelog::config::SystemLogPath().string();
}

bool underSystemLocation(const std::string& path) {
  const std::string normal = NormalForm(path);
  for (const fs::path& dir :
       {runtimelog::config::SystemLogDir(), runtimelog::config::SystemBaseDir()}) {
    if (dir.empty()) continue;
    const std::string base = NormalForm(dir.string());
    if (normal.compare(0, base.size(), base) == 0) return true;
  }
  return false;
}

fs::path endpointConfigPathForHook(const std::string& log_path, bool user_mode) {
  if (underSystemLocation(log_path)) return runtimelog::config::ConfigPath(false);
  return runtimelog::config::ConfigPath(user_mode);
}

bool isRuntimeInstalled(const runtimeHooks& record, const Level& level) {
  auto path = record.settingsPath(level);
  if (!path) return false;
  return record.installed(*path);
}

Result<runtimeHookResult> installRuntimeHooks(const runtimeHooks& record, const Level& level,
                                              const std::string& log_path, bool user_mode) {
  if (!embedded::HasEmbeddedBinary()) {
    return errors::New("no hooks binary embedded; run make build-hooks-current");
  }
  if (auto st = embedded::ValidateArchitecture(); !st) {
    return errors::Wrap(st.error(), "embedded hooks binary is not usable on this host");
  }
  const std::string log = log_path.empty() ? defaultLogPath(user_mode) : log_path;
  auto settings = record.settingsPath(level);
  if (!settings) return settings.error();
  if (auto st = sys::MkdirAll(settings->parent_path(), 0755); !st) return st.error();
  auto binary = writeEndpointHookBinary(user_mode);
  if (!binary) return binary.error();
  const fs::path config_path = endpointConfigPathForHook(log, user_mode);
  if (auto st = record.write(*settings, *binary, log, config_path); !st) return st.error();
  runtimeHookResult r;
  r.Installed = true;
  r.BinaryPath = binary->string();
  r.SettingsPath = settings->string();
  r.Message = record.displayName + " endpoint hooks installed";
  return r;
}

Result<runtimeHookResult> uninstallRuntimeHooks(const runtimeHooks& record, const Level& level,
                                                const std::string&, bool) {
  auto settings = record.settingsPath(level);
  if (!settings) return settings.error();
  auto removed = record.remove(*settings);
  if (!removed) return removed.error();
  runtimeHookResult r;
  r.Message = record.displayName +
              (*removed ? " endpoint hooks removed" : " endpoint hooks were not present");
  r.Installed = isRuntimeInstalled(record, level);
  r.SettingsPath = settings->string();
  return r;
}

runtimeHookResult runtimeHookStatus(const runtimeHooks& record, const Level& level,
                                    const std::string&, bool user_mode) {
  runtimeHookResult r;
  auto settings = record.settingsPath(level);
  if (!settings) {
    r.Message = settings.error().Message();
    return r;
  }
  // The path resolved once: resolving it again is most of a status's cost.
  r.Installed = record.installed(*settings);
  r.Message = record.displayName +
              (r.Installed ? " endpoint hooks are installed" : " endpoint hooks are not installed");
  r.SettingsPath = settings->string();
  r.BinaryPath = endpointHookBinaryPath(user_mode).string();
  return r;
}

// The replaceable entry points declared in hooks.h, defined once here
// rather than in every file that includes it.
std::function<Result<std::string>()> UserHomeDir = DefaultUserHomeDir;
std::function<Result<std::string>()> WorkingDir = DefaultWorkingDir;
std::function<CommandForm(CommandForm)> ShellCommandForm = DefaultShellCommandForm;

}  // namespace wispen::endpoint::hooks
