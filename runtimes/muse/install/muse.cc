// Muse Code: one managed hooks file, registered in Muse's settings under
// "managed_hooks_path". Muse reads only one such file, so another tool's
// registration is never replaced, and a hooks file of the system's name that
// holds somebody else's hook is never overwritten.
#include "runtimes/muse/install/muse.h"

#include <map>
#include <string>
#include <vector>

#include "internal/endpoint/hooks/hookfiles.h"
#include "internal/endpoint/hooks/hookfiles_detail.h"
#include "internal/endpoint/hooks/jsonsplice.h"
#include "internal/endpoint/hooks/status_writer.h"
#include "internal/foreignfile/foreignfile.h"
#include "lib/json/mapping.h"
#include "lib/json/writer.h"
#include "lib/sys/sys.h"
#include "lib/textquote/textquote.h"
#include "pkg/morvellanobserve/hookcmd/hookcmd.h"
#include "runtimes/catalog/descriptors.h"

namespace wispen::endpoint::hooks {

namespace fs = std::filesystem;
namespace hookcmd = morvellanobserve::hookcmd;

namespace {

constexpr std::string_view kMuseName = "Muse Code";
constexpr std::string_view kMusePlatform = "muse";
constexpr std::string_view kMuseMarker =
    runtimes::catalog::kDescriptors[static_cast<size_t>(runtimes::catalog::Runtime::kMuseCode)]
        .install_marker;
constexpr std::string_view kMuseHooksFileName = "wispen-endpoint-hooks.json";
constexpr std::string_view kMuseRegistration = "managed_hooks_path";

struct museHookRef {
  std::string Type;
  std::string Command;
  int64_t Timeout = 0;
  std::string StatusMessage;
};
constexpr auto JsonFields(json::Tag<museHookRef>) {
  return json::List{json::Field{"type", &museHookRef::Type},
                    json::Field{"command", &museHookRef::Command},
                    json::Field{"timeout", &museHookRef::Timeout, json::kOmitEmpty},
                    json::Field{"statusMessage", &museHookRef::StatusMessage}};
}

struct museHookGroup {
  std::string Matcher;
  std::vector<museHookRef> Hooks;
};
constexpr auto JsonFields(json::Tag<museHookGroup>) {
  return json::List{json::Field{"matcher", &museHookGroup::Matcher},
                    json::Field{"hooks", &museHookGroup::Hooks}};
}

struct museHooksFile {
  std::string Description;
  std::string Wispen;
  int64_t SchemaVersion = 0;
  std::map<std::string, std::vector<museHookGroup>> Hooks;
};
constexpr auto JsonFields(json::Tag<museHooksFile>) {
  return json::List{json::Field{"description", &museHooksFile::Description},
                    json::Field{"wispen", &museHooksFile::Wispen},
                    json::Field{"schema_version", &museHooksFile::SchemaVersion},
                    json::Field{"hooks", &museHooksFile::Hooks}};
}

std::optional<museHooksFile> decodeMuse(std::string_view bytes) {
  museHooksFile file;
  if (auto st = json::UnmarshalLastWins(bytes, file); !st) return std::nullopt;
  return file;
}

bool isMuseManagedHookFile(std::string_view bytes) {
  auto file = decodeMuse(bytes);
  if (!file || file->Wispen != kMuseMarker) return false;
  return detail::findHookEntry(file->Hooks, kMusePlatform, true).has_value();
}

Result<fs::path> museConfigDir(const Level& level) {
  if (level == kLevelProject) {
    return errors::New(
        "Muse Code has no working project-level hook registration -- its project "
        ".muse/hooks.json is ignored by the shipping build -- so install Muse hooks at user "
        "scope instead");
  }
  if (!level.empty() && level != kLevelUser) return UnknownLevelError(level);
  const std::string xdg = sys::GetenvOr("XDG_CONFIG_HOME");
  if (!xdg.empty()) return fs::path(xdg) / "muse";
  auto home = UserHomeDir();
  if (!home) return home.error();
  return fs::path(*home) / ".config" / "muse";
}

Result<fs::path> museHooksPath(const Level& level) {
  auto dir = museConfigDir(level);
  if (!dir) return dir.error();
  return *dir / kMuseHooksFileName;
}

fs::path museSettingsPathForHooks(const fs::path& hooks) {
  return hooks.parent_path() / "settings.json";
}

// The settings object; a missing or zero-byte file has no members.
Result<json::Value> readMuseSettings(const fs::path& path) {
  auto bytes = detail::readHookFile(path);
  if (!bytes) return errors::Wrap(bytes.error(), "read {}", path.string());
  if (!*bytes || (*bytes)->empty()) return json::Value::Object();
  auto v = json::Parse(**bytes);
  if (!v) return errors::Wrap(v.error(), "read {}", path.string());
  if (!v->is_object()) {
    return errors::Wrap(detail::typeMismatch(v->kind(), "an object"), "read {}", path.string());
  }
  return v;
}

std::string museManagedHooksPathValue(const json::Value& settings) {
  const json::Value* v = settings.Find(kMuseRegistration);
  return v != nullptr && v->is_string() ? v->text() : std::string();
}

Status writeMuseSettings(const fs::path& path, const json::Value& settings) {
  if (auto st = sys::MkdirAll(path.parent_path(), 0755); !st) return st.error();
  return endpoint::hooks::WriteJSONKeepingLayout(
      path, json::Encode(settings, json::WriteOptions{.indent = true}), 0600);
}

Status museManagedHooksPathIsFree(const fs::path& hooks, const fs::path& settings_path) {
  auto settings = readMuseSettings(settings_path);
  if (!settings) return settings.error();
  const std::string owner = museManagedHooksPathValue(*settings);
  if (owner.empty() || detail::sameFilePath(owner, hooks.string())) return {};
  return errors::New(MuseManagedHooksOccupiedError{owner, settings_path.string()}.Text());
}

Status setMuseManagedHooksPath(const fs::path& hooks, const fs::path& settings_path) {
  auto settings = readMuseSettings(settings_path);
  if (!settings) return settings.error();
  settings->Set(std::string(kMuseRegistration), json::Value::String(hooks.string()));
  return writeMuseSettings(settings_path, *settings);
}

// The first hook of a decodable hooks file that is not an own Muse line.
Status museHookFileIsWispens(const fs::path& hooks) {
  auto bytes = detail::readHookFile(hooks);
  if (!bytes || !*bytes) return {};
  auto file = decodeMuse(**bytes);
  if (!file) return {};
  if (auto foreign = detail::findHookEntry(file->Hooks, kMusePlatform, false)) {
    return detail::foreignOwnedFileError(hooks, foreign->first, foreign->second,
                                         "Move that hook into a hooks file of your own under a "
                                         "different name");
  }
  return {};
}

Status installMuseHooks(const fs::path& hooks, const fs::path& program, const std::string& log,
                        const fs::path& config) {
  const fs::path settings_path = museSettingsPathForHooks(hooks);
  if (auto st = museHookFileIsWispens(hooks); !st) return st.error();
  if (auto st = museManagedHooksPathIsFree(hooks, settings_path); !st) return st.error();
  struct Row {
    const char* event;
    const char* word;
    int64_t timeout;
  };
  static constexpr Row kRows[] = {
      {"SessionStart", "session-start", 0}, {"UserPromptSubmit", "prompt-submit", 30},
      {"PreToolUse", "pre-tool", 10},       {"PermissionRequest", "permission-request", 10},
      {"PostToolUse", "post-tool", 10},     {"PreCompact", "pre-compact", 0},
      {"PostCompact", "post-compact", 0},   {"SubagentStart", "subagent-start", 0},
      {"SubagentStop", "subagent-stop", 0}, {"Stop", "stop", 45},
  };
  const std::string prefix =
      endpointCommandPrefix(kMusePlatform, program.string(), log, config.string());
  museHooksFile file;
  file.Description = "Wispen managed Muse Code endpoint telemetry hooks.";
  file.Wispen = std::string(kMuseMarker);
  file.SchemaVersion = 1;
  for (const Row& r : kRows) {
    museHookRef ref{"command", prefix + " " + r.word, r.timeout, "Wispen endpoint telemetry"};
    file.Hooks[r.event].push_back(museHookGroup{"*", {std::move(ref)}});
  }
  if (auto st =
          foreignfile::Write(hooks, json::Marshal(file, json::WriteOptions{.indent = true}), 0644);
      !st) {
    return st;
  }
  return setMuseManagedHooksPath(hooks, settings_path);
}

Result<bool> removeMuseHooks(const fs::path& hooks) {
  const fs::path settings_path = museSettingsPathForHooks(hooks);
  auto settings = readMuseSettings(settings_path);
  if (!settings) return settings.error();
  bool cleared = false;
  if (detail::sameFilePath(museManagedHooksPathValue(*settings), hooks.string())) {
    settings->Erase(kMuseRegistration);
    if (auto st = writeMuseSettings(settings_path, *settings); !st) return st.error();
    cleared = true;
  }
  auto bytes = detail::readHookFile(hooks);
  if (!bytes) return bytes.error();
  if (!*bytes) return cleared;
  if (!isMuseManagedHookFile(**bytes)) return cleared;
  if (auto st = detail::deleteHookFile(hooks); !st) return st.error();
  return true;
}

bool isMuseInstalledAt(const fs::path& hooks) {
  auto bytes = detail::readHookFile(hooks);
  if (!bytes || !*bytes || !isMuseManagedHookFile(**bytes)) return false;
  auto settings = readMuseSettings(museSettingsPathForHooks(hooks));
  return settings && detail::sameFilePath(museManagedHooksPathValue(*settings), hooks.string());
}

MuseStatus museStatusFromRuntime(const runtimeHookResult& r) {
  MuseStatus s = detail::ownStatusFromResult<MuseStatus, &MuseStatus::HooksPath>(r);
  if (!s.HooksPath.empty()) s.SettingsPath = museSettingsPathForHooks(s.HooksPath).string();
  return s;
}

}  // namespace

std::string MuseManagedHooksOccupiedError::Text() const {
  std::string normalized = Owner;
  for (char& c : normalized) {
    if (c == '\\') c = '/';
  }
  const bool orca = normalized.ends_with("/.orca/agent-hooks/muse-hooks.json");
  return fmt::format(
      "Muse Code already registers a managed hooks file at {}{}; Muse reads only one, so Wispen "
      "will not replace it. Merge Wispen's hooks into that file, or clear {} in {} and run the "
      "install again",
      Owner, orca ? " (Orca's)" : "", textquote::Quote(kMuseRegistration), SettingsPath);
}

std::string EncodeMuseStatus(const MuseStatus& status) {
  return detail::StatusWriter()
      .Bool("installed", status.Installed)
      .Text("binary_path", status.BinaryPath)
      .Text("hooks_path", status.HooksPath)
      .Text("settings_path", status.SettingsPath)
      .Text("message", status.Message)
      .Take();
}

const runtimeHooks& MuseRuntime() {
  static const runtimeHooks* const kRecord = new runtimeHooks{
      std::string(kMuseName), museHooksPath, installMuseHooks, removeMuseHooks, isMuseInstalledAt};
  return *kRecord;
}

Result<MuseStatus> InstallMuse(const Level& level, const std::string& log_path, bool user_mode) {
  auto r = installRuntimeHooks(MuseRuntime(), level, log_path, user_mode);
  if (!r) return r.error();
  return museStatusFromRuntime(*r);
}

Result<MuseStatus> UninstallMuse(const Level& level, const std::string& log_path, bool user_mode) {
  auto r = uninstallRuntimeHooks(MuseRuntime(), level, log_path, user_mode);
  if (!r) return r.error();
  return museStatusFromRuntime(*r);
}

MuseStatus MuseHookStatus(const Level& level, const std::string& log_path, bool user_mode) {
  return museStatusFromRuntime(runtimeHookStatus(MuseRuntime(), level, log_path, user_mode));
}

}  // namespace wispen::endpoint::hooks
