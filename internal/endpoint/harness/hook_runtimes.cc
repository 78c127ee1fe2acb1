// Discovery of the runtimes that reach the runtime log only through the hook
// handler or a managed plug-in or extension. Each operation finds the
// runtime, names the one file that decides, and says whether the system's
// hooks are in place there. Nothing here writes: files are only read, and the
// hook status services are asked, never the installers.
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/endpoint/harness/harness.h"
#include "runtimes/muse/install/muse.h"
#include "runtimes/goose/install/goose.h"
#include "runtimes/kiro/install/kiro.h"
#include "internal/endpoint/harness/harness_detail.h"
#include "internal/endpoint/hooks/extensions.h"
#include "internal/endpoint/hooks/hookfiles.h"
#include "internal/endpoint/hooks/hooks.h"
#include "internal/endpoint/hooks/plugins.h"
#include "internal/endpoint/hooks/settings_runtimes.h"
#include "internal/endpoint/hooks/text_runtimes.h"
#include "runtimes/openhands/install/openhands.h"
#include "runtimes/crush/install/crush.h"
#include "runtimes/opencode/store/opencodesession.h"
#include "runtimes/pi/store/pisession.h"
#include "lib/json/value.h"
#include "lib/sys/sys.h"
#include "lib/toml/toml.h"

namespace wispen::endpoint::harness {

namespace {

namespace fs = std::filesystem;
using detail::Join;
using detail::Set;
using detail::Start;

hooks::Level UserLevel() { return hooks::Level(hooks::kLevelUser); }
hooks::Level ProjectLevel() { return hooks::Level(hooks::kLevelProject); }

bool TextHolds(std::string_view text, std::string_view needle) {
  return text.find(needle) != std::string_view::npos;
}

// The folder `levels` steps above `path`.
std::string Up(const std::string& path, int levels) {
  fs::path p(path);
  for (int i = 0; i < levels; ++i) p = p.parent_path();
  return p.string();
}

// Takes the resolved location as the record's file; a location that could
// not be resolved ends in "missing" and false.
bool Locate(Harness& h, std::string_view label, const Result<fs::path>& path) {
  if (!path) {
    Set(h, kMissing, std::string(label) + " could not be resolved: " + path.error().Message());
    return false;
  }
  h.ConfigPath = path->string();
  return true;
}

bool IsRegularFile(const std::string& path) {
  struct stat st {};
  return !path.empty() && ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// The path and the path with links resolved (the path again when that
// fails), each with back-slashes read as slashes.
std::vector<std::string> PathForms(const std::string& path) {
  std::error_code ec;
  fs::path resolved = fs::canonical(path, ec);
  std::vector<std::string> out = {path, ec ? path : resolved.string()};
  for (std::string& s : out) std::replace(s.begin(), s.end(), '\\', '/');
  return out;
}

// The texts of the marker rule.
struct MarkerTexts {
  std::string_view marker;
  std::string_view not_found;
  std::string_view without_marker;
  std::string_view configured;
};

// The managed file must exist, be readable and carry the marker.
StatusMessage MarkerRule(const std::string& path, const MarkerTexts& t) {
  auto bytes = detail::ReadStatusFile(path);
  if (!bytes) {
    if (errors::Is(bytes.error(), sys::ErrNotExist)) {
      return {std::string(kMissing), std::string(t.not_found)};
    }
    return {std::string(kMissing), bytes.error().Message()};
  }
  if (!TextHolds(*bytes, t.marker)) {
    return {std::string(kDisabled), std::string(t.without_marker)};
  }
  return {std::string(kEnabled), std::string(t.configured)};
}

// A file read for a status rule, or the "missing" status it ends in.
struct ReadOrStatus {
  std::string bytes;
  std::optional<StatusMessage> status;
};
ReadOrStatus ReadForRule(const std::string& path, std::string_view not_found) {
  auto bytes = detail::ReadStatusFile(path);
  if (bytes) return {std::move(*bytes), std::nullopt};
  if (errors::Is(bytes.error(), sys::ErrNotExist)) {
    return {"", StatusMessage{std::string(kMissing), std::string(not_found)}};
  }
  return {"", StatusMessage{std::string(kMissing), bytes.error().Message()}};
}

// One runtime that loads a managed TypeScript extension from its agent
// folder.
struct ExtensionRuntime {
  std::string_view name;
  std::string_view executable;
  std::string_view label;
  Result<fs::path> (*location)(const hooks::Level&);
  MarkerTexts texts;
};

Harness DiscoverExtension(const ExtensionRuntime& r,
                          const std::function<bool(const std::string&)>& present) {
  Harness h = Start(r.name);
  detectExecutable(h, {r.executable});
  if (!Locate(h, r.label, r.location(UserLevel()))) return h;
  if (!h.Detected) h.Detected = present(h.ConfigPath);
  Set(h, MarkerRule(h.ConfigPath, r.texts));
  return h;
}

bool AgentFolderExists(const std::string& extension_path) {
  return dirExists(Up(extension_path, 2));
}

// The switch rule of Qwen Code and Cortex Code.
struct SwitchTexts {
  std::string_view display;
  std::string_view not_found;
  std::string_view switched_off;
  std::string_view no_hooks;
  std::string_view configured;
};

StatusMessage SwitchRule(const std::string& path, const SwitchTexts& t,
                         const std::function<bool(std::string_view)>& own_hooks) {
  ReadOrStatus read = ReadForRule(path, t.not_found);
  if (read.status) return *read.status;
  auto doc = decodeSettings(t.display, path, read.bytes);
  if (!doc) return {std::string(kMisconfigured), doc.error().Message()};
  // Only the JSON boolean switches hooks off; the runtimes ignore "true".
  if (const json::Value* off = doc->Find("disableAllHooks");
      off != nullptr && off->is_bool() && off->AsBool()) {
    return {std::string(kDisabled), std::string(t.switched_off)};
  }
  if (!own_hooks(read.bytes)) return {std::string(kDisabled), std::string(t.no_hooks)};
  return {std::string(kEnabled), std::string(t.configured)};
}

// The hooks-key rule of Auggie CLI, Junie CLI and Mistral Vibe.
struct HooksKeyRuntime {
  std::string_view name;
  std::string_view executable;
  std::string_view label;
  Result<fs::path> (*location)(const hooks::Level&);
  const hooks::runtimeHooks& (*record)();
  bool toml;
  bool present_when_file;  // else when the file's folder exists
  std::string_view not_found;
  std::string_view parse_failed;
  std::string_view configured;
  std::string_view foreign_hooks;
  std::string_view no_hooks;
};

Harness DiscoverHooksKey(const HooksKeyRuntime& r) {
  Harness h = Start(r.name);
  detectExecutable(h, {r.executable});
  if (!Locate(h, r.label, r.location(UserLevel()))) return h;
  if (!h.Detected) {
    h.Detected = r.present_when_file ? fileExists(h.ConfigPath) : dirExists(Up(h.ConfigPath, 1));
  }
  ReadOrStatus read = ReadForRule(h.ConfigPath, r.not_found);
  if (read.status) {
    Set(h, *read.status);
    return h;
  }
  Result<json::Value> doc =
      r.toml ? toml::Decode(read.bytes) : decodeSettings(h.DisplayName, h.ConfigPath, read.bytes);
  if (!doc || !doc->is_object()) {
    Set(h, kMisconfigured, std::string(r.parse_failed));
    return h;
  }
  if (hooks::runtimeHookStatus(r.record(), UserLevel(), "", false).Installed) {
    Set(h, kEnabled, std::string(r.configured));
  } else if (doc->Find("hooks") != nullptr) {
    Set(h, kDisabled, std::string(r.foreign_hooks));
  } else {
    Set(h, kDisabled, std::string(r.no_hooks));
  }
  return h;
}

// The Kilo rule: the marker rule on a plug-in that must be a regular file,
// with KILO_PURE=1 switching every external plug-in off.
StatusMessage KiloRule(const std::string& path) {
  if (!IsRegularFile(path)) {
    return {std::string(kMissing), "Wispen Kilo Code plugin was not found"};
  }
  auto bytes = detail::ReadStatusFile(path);
  const std::string text = bytes ? *bytes : std::string();
  if (!TextHolds(text, hooks::kKiloMarker)) {
    return {std::string(kDisabled),
            "Kilo plugin file exists but Wispen endpoint plugin was not found"};
  }
  if (sys::GetenvOr("KILO_PURE") == "1") {
    return {std::string(kDisabled),
            "KILO_PURE=1 disables all external plugins, so Kilo will not load the Wispen plugin"};
  }
  return {std::string(kEnabled), "Wispen Kilo Code plugin is configured"};
}

// The Kilo configuration folder holds something besides the managed
// plug-in folder, or that folder something besides the managed file.
bool kiloConfigHasOwnFiles(const std::string& plugin_path) {
  const fs::path plugin(plugin_path);
  const fs::path plugin_dir = plugin.parent_path();
  auto others = [](const fs::path& dir, const fs::path& own) {
    std::error_code ec;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
      if (it->path().filename() != own) return true;
    }
    return false;
  };
  return others(plugin_dir.parent_path(), plugin_dir.filename()) ||
         others(plugin_dir, plugin.filename());
}

bool kiloDataDirExists() {
  const std::string dir = opencodesession::DefaultKiloDataDir();
  return !dir.empty() && dirExists(dir);
}

// The goose status when neither level has the hooks: what the user
// hooks.json holds.
StatusMessage gooseUninstalledStatus(const std::string& hooks_path) {
  ReadOrStatus read = ReadForRule(hooks_path, "goose endpoint hooks are not installed");
  if (read.status) return *read.status;
  if (!json::Parse(read.bytes)) {
    return {std::string(kMisconfigured), "goose plugin hooks.json is not valid JSON"};
  }
  return {std::string(kDisabled),
          "goose plugin hooks.json exists but Wispen endpoint hooks were not found"};
}

// The first desktop candidate that counts.
std::string detectGooseDesktop() {
  for (const std::string& candidate : gooseDesktopCandidates()) {
    if (fs::path(candidate).extension() == ".app") {
      if (fileExists(Join(candidate, "Contents/Info.plist"))) return candidate;
      continue;
    }
    if (fileExists(candidate) || dirExists(candidate)) return candidate;
  }
  return "";
}

}  // namespace

bool isPresslyGooseVersion(std::string_view version) {
  std::string v(sys::TrimSpace(version));
  for (char& c : v) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return v.starts_with("goose version:");
}

bool ampExecutableIsSourcegraphs(const std::string& path) {
  for (const std::string& p : PathForms(path)) {
    if (TextHolds(p, "/@sourcegraph/amp/") || TextHolds(p, "/.amp/bin/")) return true;
  }
  return false;
}

bool kiloExecutableIsKiloCodes(const std::string& path) {
  std::string base = fs::path(path).filename().string();
  for (char& c : base) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (base.ends_with(".exe")) base.resize(base.size() - 4);
  if (base == "kilocode") return true;
  for (const std::string& p : PathForms(path)) {
    if (TextHolds(p, "/@kilocode/")) return true;
  }
  return false;
}

std::string crushDataDirForHome(const std::string& home) {
  if (std::string dir = detail::Trimmed("CRUSH_GLOBAL_DATA"); !dir.empty()) return dir;
  if (std::string xdg = detail::Trimmed("XDG_DATA_HOME"); !xdg.empty()) return Join(xdg, "crush");
  // Crush keeps its data under the XDG data folder's default on Linux.
  if (sys::TrimSpace(home).empty()) return "";
  return Join(home, ".local/share/crush");
}

std::vector<std::string> defaultGooseSystemDesktopPaths() {
  return {"/opt/Goose", "/usr/lib/goose", "/usr/share/applications/goose.desktop"};
}

std::vector<std::string> gooseDesktopCandidates() {
  std::vector<std::string> out;
  // The desktop application keeps its settings in a folder named after it
  // (capital G, so the command line's own goose folder does not count).
  if (std::string xdg = sys::GetenvOr("XDG_CONFIG_HOME"); !xdg.empty()) {
    out.push_back(Join(xdg, "Goose"));
  } else if (std::string home = homeDir(); !home.empty()) {
    out.push_back(Join(home, ".config/Goose"));
  }
  for (std::string& p : gooseSystemDesktopPaths()) out.push_back(std::move(p));
  return out;
}

std::function<std::vector<std::string>()> gooseSystemDesktopPaths = defaultGooseSystemDesktopPaths;

Harness DiscoverKilo() {
  Harness h = Start("kilo_code");
  detectExecutable(h, {"kilo", "kilocode"});
  if (!Locate(h, "Kilo plugin directory", hooks::KiloPluginPath(UserLevel()))) return h;
  // A kilo on the search path may be the text editor of that name: only
  // something of Kilo Code's own identifies it.
  const bool identified = (h.Detected && kiloExecutableIsKiloCodes(h.ExecutablePath)) ||
                          kiloDataDirExists() || kiloConfigHasOwnFiles(h.ConfigPath);
  if (identified) {
    h.Detected = true;
  } else if (h.Detected) {
    h.Detected = false;
    Set(h, kMissing,
        "a `kilo` executable was found at " + h.ExecutablePath +
            ", but nothing identifies it as Kilo Code (no " +
            opencodesession::DefaultKiloDataDir() + "); it may be the kilo text editor");
    return h;
  }
  Set(h, KiloRule(h.ConfigPath));
  return h;
}

Harness DiscoverPi() {
  static constexpr ExtensionRuntime kPi{
      "pi_cli",
      "pi",
      "Pi extension directory",
      hooks::PiExtensionPath,
      {"wispen-managed-pi-extension:v1", "Wispen Pi extension was not found",
       "Pi extension file exists but Wispen endpoint extension was not found",
       "Wispen Pi extension is configured"}};
  return DiscoverExtension(kPi, [](const std::string&) {
    const std::string home = homeDir();
    if (sys::TrimSpace(home).empty()) return false;
    auto dir = pisession::AgentDir(home);
    return dir && dirExists(*dir);
  });
}

Harness DiscoverOmp() {
  static constexpr ExtensionRuntime kOmp{
      "omp",
      "omp",
      "Oh My Pi extension directory",
      hooks::OmpExtensionPath,
      {"wispen-managed-omp-extension:v1", "Wispen Oh My Pi extension was not found",
       "Oh My Pi extension file exists but Wispen endpoint extension was not found",
       "Wispen Oh My Pi extension is configured"}};
  return DiscoverExtension(kOmp, AgentFolderExists);
}

Harness DiscoverPrime() {
  static constexpr ExtensionRuntime kPrime{
      "prime_agent",
      "prime-agent",
      "Prime Agent extension directory",
      hooks::PrimeExtensionPath,
      {"wispen-managed-prime-extension:v1", "Wispen Prime Agent extension was not found",
       "Prime Agent extension file exists but Wispen endpoint extension was not found",
       "Wispen Prime Agent extension is configured"}};
  return DiscoverExtension(kPrime, AgentFolderExists);
}

Harness DiscoverOmo() {
  static constexpr ExtensionRuntime kOmo{
      "omo_senpi",
      "omo",
      "Senpi extension directory",
      hooks::OmoExtensionPath,
      {"wispen-managed-omo-extension:v1", "Wispen Senpi extension was not found",
       "Senpi extension file exists but Wispen endpoint extension was not found",
       "Wispen Senpi extension is configured"}};
  return DiscoverExtension(kOmo, AgentFolderExists);
}

Harness DiscoverOpenClaw() {
  Harness h = Start("openclaw");
  detectExecutable(h, {"openclaw"});
  if (!Locate(h, "OpenClaw plugin directory", hooks::OpenClawEntryPath(UserLevel()))) return h;
  if (!h.Detected) {
    auto state = hooks::OpenClawStateDir(homeDir());
    h.Detected = state && dirExists(state->string());
  }
  Set(h, MarkerRule(h.ConfigPath,
                    {hooks::kOpenClawMarker, "Wispen OpenClaw plugin was not found",
                     "OpenClaw plugin entry exists but Wispen endpoint plugin was not found",
                     "Wispen OpenClaw plugin is configured"}));
  if (h.TelemetryStatus != kEnabled) return h;
  // OpenClaw loads a plug-in folder only with both of its manifests.
  for (std::string_view name : {"package.json", "openclaw.plugin.json"}) {
    struct stat st {};
    const std::string manifest = Join(Up(h.ConfigPath, 1), name);
    if (::stat(manifest.c_str(), &st) != 0) {
      Set(h, kDisabled,
          "Wispen OpenClaw plugin is missing " + std::string(name) +
              ", so OpenClaw will not load it");
      return h;
    }
  }
  return h;
}

Harness DiscoverAmp() {
  Harness h = Start("amp");
  detectExecutable(h, {"amp"});
  if (!Locate(h, "Amp plugin directory", hooks::AmpPluginPath(UserLevel()))) return h;
  const std::string settings = Join(Up(h.ConfigPath, 2), "settings.json");
  const bool present = fileExists(settings) || dirExists(Up(h.ConfigPath, 1)) ||
                       (h.Detected && ampExecutableIsSourcegraphs(h.ExecutablePath));
  if (!present) {
    // Another program named amp: its path and version stay for the record.
    if (h.Detected) {
      h.Detected = false;
      Set(h, kMissing,
          "an `amp` executable was found at " + h.ExecutablePath +
              ", but nothing identifies it as Sourcegraph Amp (no " + settings +
              "); it may be the amp text editor");
    } else {
      Set(h, kMissing, "Amp was not found");
    }
    return h;
  }
  h.Detected = true;
  Set(h,
      MarkerRule(h.ConfigPath, {"wispen-managed-amp-plugin:v1", "Wispen Amp plugin was not found",
                                "Amp plugin file exists but Wispen endpoint plugin was not found",
                                "Wispen Amp plugin is configured"}));
  return h;
}

Harness DiscoverQwen() {
  Harness h = Start("qwen_code");
  detectExecutable(h, {"qwen"});
  if (!Locate(h, "Qwen Code settings directory", hooks::QwenSettingsPath(UserLevel()))) return h;
  if (!h.Detected) {
    auto dir = hooks::QwenUserDir();
    h.Detected = dir && dirExists(*dir);
  }
  Set(h, SwitchRule(h.ConfigPath,
                    {"Qwen Code", "Qwen Code settings file was not found",
                     "Qwen Code hooks are disabled by disableAllHooks in settings.json",
                     "Qwen Code settings file exists but Wispen endpoint hooks were not found",
                     "Wispen Qwen Code hooks are configured"},
                    [](std::string_view text) {
                      return TextHolds(text, "--platform qwen") ||
                             TextHolds(text, "--platform=qwen");
                    }));
  return h;
}

Harness DiscoverKimi() {
  Harness h = Start("kimi_code");
  detectExecutable(h, {"kimi"});
  if (!Locate(h, "Kimi Code data directory", hooks::kimiConfigPath(UserLevel()))) return h;
  if (!h.Detected) h.Detected = dirExists(Up(h.ConfigPath, 1));
  ReadOrStatus read = ReadForRule(h.ConfigPath, "Kimi Code config file was not found");
  if (read.status) {
    Set(h, *read.status);
    return h;
  }
  auto doc = toml::Decode(read.bytes);
  if (!doc) {
    Set(h, kMisconfigured,
        "Kimi Code config.toml is not valid TOML; Kimi Code will not start until it is fixed");
  } else if (TextHolds(read.bytes, "--platform kimi") || TextHolds(read.bytes, "--platform=kimi")) {
    Set(h, kEnabled, "Wispen Kimi Code hooks are configured");
  } else if (doc->Find("hooks") != nullptr && !TextHolds(read.bytes, "[[hooks]]")) {
    // Hook blocks cannot be added to an inline array without rewriting it.
    Set(h, kMisconfigured,
        "Kimi Code config.toml defines `hooks` as an inline array; rewrite it as [[hooks]] "
        "blocks before installing Wispen hooks");
  } else {
    Set(h, kDisabled, "Kimi Code config file exists but Wispen endpoint hooks were not found");
  }
  return h;
}

Harness DiscoverCortex() {
  Harness h = Start("cortex_code");
  detectExecutable(h, {"cortex"});
  if (!Locate(h, "Cortex Code directory", hooks::CortexHooksPath(UserLevel()))) return h;
  if (!h.Detected) {
    auto dir = hooks::CortexHomeDirForHome(homeDir());
    h.Detected = dir && dirExists(*dir);
  }
  Set(h, SwitchRule(h.ConfigPath,
                    {"Cortex Code", "Cortex Code hooks file was not found",
                     "Cortex Code hooks are disabled by disableAllHooks in hooks.json",
                     "Cortex Code hooks file exists but Wispen endpoint hooks were not found",
                     "Wispen Cortex Code hooks are configured"},
                    [](std::string_view text) {
                      auto own = hooks::ConfigHasEndpointHook(text, "cortex");
                      return own && *own;
                    }));
  return h;
}

Harness DiscoverAuggie() {
  static constexpr HooksKeyRuntime kAuggie{
      "auggie",
      "auggie",
      "Auggie agent directory",
      hooks::auggieSettingsPath,
      hooks::AuggieRuntime,
      false,
      true,
      "Auggie settings.json was not found",
      "Auggie settings.json is not valid JSON; Wispen will not rewrite it until it is fixed",
      "Wispen endpoint hooks are configured in Auggie settings.json",
      "Auggie settings.json has hooks, but not Wispen's",
      "Auggie settings.json has no Wispen endpoint hooks"};
  return DiscoverHooksKey(kAuggie);
}

Harness DiscoverVibe() {
  static constexpr HooksKeyRuntime kVibe{
      "mistral_vibe",
      "vibe",
      "Mistral Vibe data directory",
      hooks::vibeConfigPath,
      hooks::VibeRuntime,
      true,
      true,
      "Mistral Vibe hooks.toml was not found",
      "Mistral Vibe hooks.toml is not valid TOML; Wispen will not rewrite it until it is fixed",
      "Wispen endpoint hooks are configured in Mistral Vibe hooks.toml",
      "Mistral Vibe hooks.toml has hooks, but not Wispen's",
      "Mistral Vibe hooks.toml has no Wispen endpoint hooks"};
  return DiscoverHooksKey(kVibe);
}

Harness DiscoverJunie() {
  static constexpr HooksKeyRuntime kJunie{
      "junie_cli",
      "junie",
      "Junie data directory",
      hooks::junieConfigPath,
      hooks::JunieRuntime,
      false,
      false,
      "Junie config.json was not found",
      "Junie config.json is not valid JSON; Wispen will not rewrite it until it is fixed",
      "Wispen endpoint hooks are configured in Junie config.json",
      "Junie config.json has hooks, but not Wispen's",
      "Junie config.json has no Wispen endpoint hooks"};
  return DiscoverHooksKey(kJunie);
}

Harness DiscoverCrush() {
  Harness h = Start("crush");
  detectExecutable(h, {"crush"});
  if (!Locate(h, "Crush config directory", hooks::crushConfigPath(UserLevel()))) return h;
  if (const std::string home = homeDir(); !h.Detected && !sys::TrimSpace(home).empty()) {
    const std::string data = crushDataDirForHome(home);
    h.Detected =
        fileExists(h.ConfigPath) || (!data.empty() && fileExists(Join(data, "projects.json")));
  }
  // Measured against the user-mode handler and log, as a user install writes them.
  hooks::CrushStatus s = hooks::CrushHookStatus(UserLevel(), "", true);
  std::string_view status = kMissing;
  if (s.State == "installed" || s.State == "modified" || s.State == "stale") {
    status = kEnabled;
  } else if (s.State == "absent") {
    status = fileExists(h.ConfigPath) ? kDisabled : kMissing;
  } else if (s.State == "unreadable") {
    status = kMisconfigured;
  }
  Set(h, status, s.Message);
  return h;
}

Harness DiscoverKiro() {
  Harness h = Start("kiro");
  detectExecutable(h, {"kiro-cli"});
  hooks::runtimeHookResult r =
      hooks::runtimeHookStatus(hooks::KiroRuntime(), UserLevel(), "", false);
  h.ConfigPath = r.SettingsPath;
  if (!h.Detected) h.Detected = !h.ConfigPath.empty() && dirExists(Up(h.ConfigPath, 2));
  Set(h, r.Installed ? kEnabled : kMissing, r.Message);
  return h;
}

Harness DiscoverMuse() {
  Harness h = Start("muse_code");
  detectExecutable(h, {"muse"});
  hooks::MuseStatus s = hooks::MuseHookStatus(UserLevel(), "", false);
  h.ConfigPath = s.SettingsPath;
  if (!h.Detected) h.Detected = !h.ConfigPath.empty() && dirExists(Up(h.ConfigPath, 1));
  Set(h, s.Installed ? kEnabled : kMissing, s.Message);
  return h;
}

Harness DiscoverOpenHands() {
  Harness h = Start("openhands");
  detectExecutable(h, {"openhands"});
  const hooks::runtimeHooks& record = hooks::OpenHandsRuntime();
  hooks::runtimeHookResult user = hooks::runtimeHookStatus(record, UserLevel(), "", false);
  hooks::runtimeHookResult project = hooks::runtimeHookStatus(record, ProjectLevel(), "", false);
  h.ConfigPath = project.Installed ? project.SettingsPath : user.SettingsPath;
  if (!h.Detected) {
    h.Detected = (!user.SettingsPath.empty() && dirExists(Up(user.SettingsPath, 1))) ||
                 (!project.SettingsPath.empty() && dirExists(Up(project.SettingsPath, 1)));
  }
  if (project.Installed) {
    Set(h, kEnabled, "OpenHands project hooks are installed");
  } else if (user.Installed) {
    Set(h, kEnabled,
        "OpenHands user hooks are installed for SDK sessions; project hooks are required for the "
        "CLI and GUI");
  } else {
    Set(h, kMissing, "OpenHands project hooks are not installed");
  }
  return h;
}

Harness DiscoverGoose() {
  Harness h = Start("goose");
  detectExecutable(h, {"goose"});
  // The database-migration tool of the same name is not this runtime.
  if (h.Detected && isPresslyGooseVersion(h.Version)) {
    h.Detected = false;
    h.ExecutablePath.clear();
    h.Version.clear();
  }
  if (!Locate(h, "goose plugin directory", hooks::GoosePluginPath(UserLevel()))) return h;
  const std::string user_hooks = h.ConfigPath;
  if (!h.Detected) {
    if (std::string desktop = detectGooseDesktop(); !desktop.empty()) {
      h.Detected = true;
      if (h.ExecutablePath.empty()) h.ExecutablePath = desktop;
    }
  }
  if (!h.Detected) {
    const std::string config = hooks::GooseConfigPathForHome(homeDir());
    h.Detected = !config.empty() && (fileExists(config) || dirExists(config));
  }
  hooks::GooseStatus user = hooks::GooseHookStatus(UserLevel(), "", false);
  hooks::GooseStatus project = hooks::GooseHookStatus(ProjectLevel(), "", false);
  if (project.Installed) h.ConfigPath = project.HooksPath;
  if (user.Installed || project.Installed) h.Detected = true;
  if (project.Installed) {
    if (project.Disabled) {
      Set(h, kDisabled, project.Message);
    } else {
      Set(h, kEnabled, "goose project endpoint hooks are installed");
    }
  } else if (user.Installed) {
    std::string_view status = kEnabled;
    if (user.Disabled) {
      status = kDisabled;
    } else if (!user.ShadowedBy.empty()) {
      status = kMisconfigured;
    }
    Set(h, status, user.Message);
  } else {
    Set(h, gooseUninstalledStatus(user_hooks));
  }
  return h;
}

}  // namespace wispen::endpoint::harness
