// OpenClaw Gateway: the wispen-endpoint plug-in folder (two fixed manifests
// and the rendered entry), its removal, and the status with the advice the
// gateway configuration calls for.
#include "runtimes/openclaw/install/openclaw.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "internal/endpoint/hooks/extensions.h"
#include "internal/endpoint/hooks/hookfiles_detail.h"
#include "internal/endpoint/hooks/plugins_detail.h"
#include "lib/json/value.h"
#include "lib/json/writer.h"
#include "lib/sys/sys.h"

#ifndef WISPEN_OPENCLAW_PACKAGE_SCOPE
#define WISPEN_OPENCLAW_PACKAGE_SCOPE "@wispen"
#endif

namespace wispen::endpoint::hooks {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kPluginID = "wispen-endpoint";
constexpr std::string_view kEntryName = "wispen.js";
constexpr std::string_view kPackageName = "package.json";
constexpr std::string_view kManifestName = "openclaw.plugin.json";
constexpr std::string_view kPlaceholderPrefix = "__WISPEN_";

std::string HomeOrEmpty() {
  auto home = UserHomeDir();
  return home ? *home : std::string();
}

Status InstallEntry(const fs::path& entry, const fs::path& handler, const std::string& log_path,
                    const fs::path& config_path) {
  auto existing = detail::readHookFile(entry);
  if (!existing) return existing.error();
  if (*existing && !detail::containsText(**existing, kOpenClawMarker)) {
    return errors::Errorf("refusing to overwrite unmanaged OpenClaw plugin at {}", entry.string());
  }
  auto text = renderOpenClawEntry(handler.string(), log_path, config_path.string());
  if (!text) return text.error();
  const fs::path dir = entry.parent_path();
  if (auto st = sys::MkdirAll(dir, 0755); !st) return st.error();
  if (auto st = detail::writeWholeFile(dir / kPackageName, OpenClawPackageJSON()); !st) return st;
  if (auto st = detail::writeWholeFile(dir / kManifestName, OpenClawPluginManifest()); !st) {
    return st;
  }
  return detail::writeWholeFile(entry, *text);
}

Result<bool> RemoveEntry(const fs::path& entry) {
  auto existing = detail::readHookFile(entry);
  if (!existing) return existing.error();
  if (!*existing || !detail::containsText(**existing, kOpenClawMarker)) return false;
  const fs::path dir = entry.parent_path();
  for (std::string_view name : {kEntryName, kPackageName, kManifestName}) {
    const fs::path file = dir / name;
    if (::unlink(file.c_str()) != 0 && errno != ENOENT) {
      return sys::ErrnoError(errno, "remove", file);
    }
  }
  // A folder that still holds a file of the user's stays.
  (void)::rmdir(dir.c_str());
  return true;
}

bool InstalledAt(const fs::path& entry) {
  auto existing = detail::readHookFile(entry);
  return existing && *existing && detail::containsText(**existing, kOpenClawMarker);
}

bool Exists(const fs::path& p) {
  struct stat st;
  return ::stat(p.c_str(), &st) == 0;
}

PluginStatus Reachable(PluginStatus s) {
  if (!s.installed || s.binary_path.empty()) return s;
  struct stat st;
  if (::stat(s.binary_path.c_str(), &st) != 0) {
    s.installed = false;
    s.message =
        "OpenClaw plugin is installed, but Wispen hook binary is missing at " + s.binary_path;
    return s;
  }
  const fs::path entry(s.plugin_path);
  const fs::path dir = entry.parent_path();
  for (std::string_view name : {kPackageName, kManifestName}) {
    if (!Exists(dir / name)) {
      s.installed = false;
      s.message = fmt::format("OpenClaw plugin at {} is missing {}, so OpenClaw will not load it",
                              dir.string(), name);
      return s;
    }
  }
  auto text = detail::readHookFile(entry);
  if (!text || !*text || !extensionReferencesBinary(**text, s.binary_path) ||
      detail::containsText(**text, kPlaceholderPrefix)) {
    s.installed = false;
    s.message = fmt::format(
        "OpenClaw plugin at {} does not reference the active Wispen hook binary", entry.string());
  }
  return s;
}

// The frame's result (whose path is the entry) as the status: reachability,
// the folder as plugin_path, and the advice while installed.
PluginStatus StatusFromRuntime(const runtimeHookResult& r) {
  PluginStatus s;
  s.installed = r.Installed;
  s.binary_path = r.BinaryPath;
  s.plugin_path = r.SettingsPath;
  s.message = r.Message;
  s = Reachable(std::move(s));
  if (!s.plugin_path.empty()) s.plugin_path = fs::path(s.plugin_path).parent_path().string();
  if (s.installed) s.config_advice = OpenClawConfigAdvice();
  return s;
}

Result<fs::path> openClawPluginDir(const std::string& home, const Level& level) {
  if (level == kLevelProject) {
    return (fs::path(".openclaw") / "extensions" / std::string(kPluginID)).make_preferred();
  }
  if (!level.empty() && level != kLevelUser) return UnknownLevelError(level);
  auto state = OpenClawStateDir(home);
  if (!state) return state.error();
  return *state / "extensions" / std::string(kPluginID);
}

// The gateway configuration file, or empty when none can be named.
fs::path openClawConfigPath() {
  const std::string explicit_path(sys::TrimSpace(sys::GetenvOr("OPENCLAW_CONFIG_PATH")));
  if (!explicit_path.empty()) return fs::path(explicit_path);
  auto state = OpenClawStateDir(HomeOrEmpty());
  if (!state) return {};
  return *state / "openclaw.json";
}

const json::Value* Member(const json::Value* v, std::string_view key) {
  return v != nullptr && v->is_object() ? v->Find(key) : nullptr;
}

}  // namespace

std::string OpenClawPackageJSON() {
  json::Writer name;
  name.String(std::string(WISPEN_OPENCLAW_PACKAGE_SCOPE) + "/openclaw-wispen-endpoint");
  return "{\n"
         "  \"name\": " +
         name.str() +
         ",\n"
         "  \"version\": \"1.0.0\",\n"
         "  \"private\": true,\n"
         "  \"description\": \"Wispen endpoint telemetry plugin for OpenClaw Gateway\",\n"
         "  \"type\": \"module\",\n"
         "  \"openclaw\": {\n"
         "    \"extensions\": [\"./wispen.js\"],\n"
         "    \"runtimeExtensions\": [\"./wispen.js\"]\n"
         "  }\n"
         "}\n";
}

std::string OpenClawPluginManifest() {
  return "{\n"
         "  \"id\": \"wispen-endpoint\",\n"
         "  \"name\": \"Wispen Endpoint Telemetry\",\n"
         "  \"description\": \"Records OpenClaw agent activity to the local Wispen endpoint "
         "log.\",\n"
         "  \"categories\": [\"other\"],\n"
         "  \"activation\": { \"onStartup\": true },\n"
         "  \"configSchema\": { \"type\": \"object\", \"additionalProperties\": false }\n"
         "}\n";
}

Result<std::string> renderOpenClawEntry(const std::string& handler, const std::string& log_path,
                                        const std::string& config_path) {
  return detail::renderArgvTemplate(ExtensionTemplate("openclaw"), "openclaw", kOpenClawMarker,
                                    handler, log_path, config_path, "OpenClaw plugin");
}

Result<fs::path> OpenClawStateDir(const std::string& home) {
  const std::string dir(sys::TrimSpace(sys::GetenvOr("OPENCLAW_STATE_DIR")));
  if (!dir.empty()) return fs::path(dir);
  if (!home.empty()) return fs::path(home) / ".openclaw";
  return errors::New("home directory is required to resolve the OpenClaw state directory");
}

Result<fs::path> OpenClawEntryPathForHome(const std::string& home, const Level& level) {
  auto dir = openClawPluginDir(home, level);
  if (!dir) return dir.error();
  return *dir / std::string(kEntryName);
}

Result<fs::path> OpenClawEntryPath(const Level& level) {
  return OpenClawEntryPathForHome(HomeOrEmpty(), level);
}

std::vector<std::string> OpenClawConfigAdvice() {
  std::vector<std::string> advice;
  const fs::path path = openClawConfigPath();
  if (path.empty()) return advice;
  auto bytes = detail::readHookFile(path);
  if (!bytes || !*bytes) return advice;
  auto doc = json::Parse(**bytes);
  if (!doc || !doc->is_object()) return advice;
  const json::Value* plugins = Member(&*doc, "plugins");
  const json::Value* access = Member(Member(Member(Member(plugins, "entries"), kPluginID), "hooks"),
                                     "allowConversationAccess");
  if (access == nullptr || !access->is_bool() || !access->AsBool()) {
    advice.push_back(fmt::format(
        "Add plugins.entries.{}.hooks.allowConversationAccess = true to {} to collect prompts, "
        "turn ends, token usage and agent messages; everything else is collected without it.",
        kPluginID, path.string()));
  }
  const json::Value* allow = Member(plugins, "allow");
  if (allow != nullptr && allow->is_array() && allow->size() > 0) {
    bool named = false;
    for (const json::Value& item : allow->items()) {
      if (item.is_string() && item.text() == kPluginID) named = true;
    }
    if (!named) {
      advice.push_back(fmt::format(
          "Add \"{}\" to plugins.allow in {}; your config uses an allowlist, so the plugin will "
          "not load until it is named there.",
          kPluginID, path.string()));
    }
  } else {
    // OpenClaw loads a discovered plug-in without an allowlist too, but warns
    // on every run that plugins.allow is empty until the plug-ins are named.
    advice.push_back(fmt::format(
        "Add \"{}\" to plugins.allow in {}; OpenClaw warns on every run while its plugin "
        "allowlist is empty, and naming the plugin there trusts it explicitly.",
        kPluginID, path.string()));
  }
  return advice;
}

const runtimeHooks& OpenClawRuntime() {
  static const runtimeHooks* r = [] {
    auto* rt = new runtimeHooks;
    rt->displayName = "OpenClaw Gateway";
    rt->settingsPath = OpenClawEntryPath;
    rt->write = InstallEntry;
    rt->remove = RemoveEntry;
    rt->installed = InstalledAt;
    return rt;
  }();
  return *r;
}

Result<OpenClawStatus> InstallOpenClaw(const Level& level, const std::string& log_path,
                                       bool user_mode) {
  auto r = installRuntimeHooks(OpenClawRuntime(), level, log_path, user_mode);
  if (!r) return r.error();
  return StatusFromRuntime(*r);
}

Result<OpenClawStatus> UninstallOpenClaw(const Level& level, const std::string& log_path,
                                         bool user_mode) {
  auto r = uninstallRuntimeHooks(OpenClawRuntime(), level, log_path, user_mode);
  if (!r) return r.error();
  OpenClawStatus s = StatusFromRuntime(*r);
  s.config_advice.clear();
  return s;
}

OpenClawStatus OpenClawHookStatus(const Level& level, const std::string& log_path, bool user_mode) {
  return StatusFromRuntime(runtimeHookStatus(OpenClawRuntime(), level, log_path, user_mode));
}

}  // namespace wispen::endpoint::hooks
