// The registry's rows and the discovery of each runtime.
#include <string>
#include <vector>

#include "runtimes/claude/store/locations.h"
#include "runtimes/codex/store/store.h"
#include "internal/endpoint/harness/harness.h"
#include "internal/endpoint/harness/harness_detail.h"
#include "internal/endpoint/hooks/hookfiles.h"
#include "internal/endpoint/hooks/hooks.h"
#include "runtimes/antigravity/install/antigravity.h"
#include "runtimes/hermes/store/homes.h"
#include "lib/json/value.h"
#include "lib/sys/sys.h"
#include "lib/yaml/tree.h"
#include "pkg/morvellanobserve/hookcmd/hookcmd.h"
#include "pkg/morvellanobserve/runtime_helpers.h"

namespace wispen::endpoint::harness {

namespace {

using detail::Join;
using detail::Set;
using detail::Start;
namespace hookcmd = morvellanobserve::hookcmd;

const std::vector<RegistryRow> kRegistry = {
    {"claude_code", "Claude Code", "otel_env"},
    {"codex_cli", "Codex CLI", "otel_config"},
    {"gemini_cli", "Gemini CLI", "otel_config"},
    {"antigravity_cli", "Antigravity CLI", "hooks"},
    {"copilot_cli", "GitHub Copilot CLI", "otel_env"},
    {"opencode", "opencode", "plugin"},
    {"kilo_code", "Kilo Code", "plugin"},
    {"cline", "Cline", "plugin"},
    {"pi_cli", "Pi", "plugin"},
    {"omp", "Oh My Pi", "plugin"},
    {"openclaw", "OpenClaw Gateway", "plugin"},
    {"grok", "Grok Build", "hooks+session_log"},
    {"prime_agent", "Prime Agent", "plugin"},
    {"omo_senpi", "Senpi", "plugin"},
    {"amp", "Amp", "plugin"},
    {"vercel_fx", "fx (Vercel Labs)", "session_log"},
    {"zed_agent", "Zed Agent", "session_store"},
    {"warp", "Warp", "session_log"},
    {"deepseek_harness", "DeepSeek Harness", "hooks+session_log"},
    {"qwen_code", "Qwen Code", "hooks"},
    {"kimi_code", "Kimi Code", "hooks"},
    {"cortex_code", "Cortex Code", "hooks"},
    {"auggie", "Auggie CLI", "hooks"},
    {"mistral_vibe", "Mistral Vibe", "hooks"},
    {"junie_cli", "Junie CLI", "hooks"},
    {"crush", "Crush", "hooks"},
    {"kiro", "Kiro", "hooks"},
    {"goose", "goose", "hooks"},
    {"muse_code", "Muse Code", "hooks"},
    {"openhands", "OpenHands", "hooks"},
    {"hermes", "Hermes Agent", "hooks"},
    {"factory", "Factory Droid", "otel_env"},
    {"vscode", "VS Code", "otel_hooks"},
    {"cursor", "Cursor", "hooks"},
    {"devin-cli", "Devin CLI", "hooks"},
    {"devin-desktop", "Devin Desktop", "hooks"},
    {"claude_cowork", "Claude Cowork", "admin_otel"},
};

std::string WorkingPath(std::string_view rel) { return detail::Absolute(std::string(rel)); }

// The Devin rule over a hooks document.
StatusMessage DevinRule(std::string_view bytes, const std::vector<std::string_view>& platforms) {
  auto doc = json::Parse(bytes);
  if (!doc || !doc->is_object())
    return {std::string(kMisconfigured), "Devin hooks JSON is invalid"};
  const json::Value* map = doc->Find("hooks");
  if (map == nullptr) map = &*doc;
  bool own = false;
  if (map->is_object()) {
    for (const json::Member& event : map->members()) {
      if (!event.value.is_array()) continue;
      for (const json::Value& group : event.value.items()) {
        const json::Value* hooks = group.Find("hooks");
        if (hooks == nullptr || !hooks->is_array()) continue;
        for (const json::Value& entry : hooks->items()) {
          const json::Value* cmd = entry.Find("command");
          if (cmd == nullptr || !cmd->is_string()) continue;
          for (std::string_view p : platforms) {
            if (hookcmd::IsEndpointHook(cmd->text(), p)) own = true;
          }
        }
      }
    }
  }
  if (own) return {std::string(kEnabled), "Devin endpoint hooks are configured"};
  return {std::string(kDisabled), "Devin hooks exist but endpoint hooks were not found"};
}

StatusMessage CascadeRule(std::string_view bytes) {
  const StatusMessage invalid{std::string(kMisconfigured),
                              "Cascade/Windsurf hooks JSON is invalid"};
  auto doc = json::Parse(bytes);
  if (!doc || !(doc->is_object() || doc->is_null())) return invalid;
  bool own = false;
  if (const json::Value* hooks = doc->Find("hooks"); hooks != nullptr && !hooks->is_null()) {
    if (!hooks->is_object()) return invalid;
    for (const json::Member& event : hooks->members()) {
      if (!event.value.is_array()) return invalid;
      for (const json::Value& entry : event.value.items()) {
        if (!entry.is_object()) return invalid;
        const json::Value* cmd = entry.Find("command");
        if (cmd != nullptr && !cmd->is_string() && !cmd->is_null()) return invalid;
        if (cmd != nullptr && cmd->is_string() &&
            hookcmd::IsEndpointHook(cmd->text(), "devin-desktop")) {
          own = true;
        }
      }
    }
  }
  if (own) {
    return {std::string(kEnabled), "Devin Desktop Cascade/Windsurf endpoint hooks are configured"};
  }
  return {std::string(kDisabled),
          "Cascade/Windsurf hooks exist but Devin Desktop endpoint hooks were not found"};
}

StatusMessage HermesRule(std::string_view bytes) {
  const StatusMessage invalid{std::string(kMisconfigured), "Hermes config.yaml is invalid"};
  bool own = false;
  if (!sys::TrimSpace(bytes).empty()) {
    auto doc = yaml::ParseYaml(bytes);
    if (!doc) {
      if (doc.error().Message() != "yaml: document is empty") return invalid;
    } else if (doc->kind == yaml::YamlNode::Kind::kMap) {
      const yaml::YamlNode* hooks = doc->Find("hooks");
      if (hooks != nullptr && hooks->kind != yaml::YamlNode::Kind::kNull) {
        if (hooks->kind != yaml::YamlNode::Kind::kMap) return invalid;
        for (const auto& [event, list] : hooks->members) {
          if (list.kind == yaml::YamlNode::Kind::kNull) continue;
          if (list.kind != yaml::YamlNode::Kind::kSequence) return invalid;
          for (const yaml::YamlNode& entry : list.items) {
            if (entry.kind != yaml::YamlNode::Kind::kMap) return invalid;
            const yaml::YamlNode* cmd = entry.Find("command");
            if (cmd == nullptr) continue;
            if (cmd->kind != yaml::YamlNode::Kind::kScalar) return invalid;
            if (hookcmd::IsEndpointHook(cmd->text, "hermes")) own = true;
          }
        }
      }
    } else if (doc->kind != yaml::YamlNode::Kind::kNull) {
      return invalid;
    }
  }
  if (own) return {std::string(kEnabled), "Hermes Agent endpoint hooks are configured"};
  return {std::string(kDisabled), "Hermes config exists but endpoint hooks were not found"};
}

}  // namespace

const std::vector<RegistryRow>& Registry() { return kRegistry; }

namespace detail {

Harness Start(std::string_view name) {
  Harness h;
  for (const RegistryRow& row : kRegistry) {
    if (row.name != name) continue;
    h.Name = std::string(row.name);
    h.DisplayName = std::string(row.display_name);
    h.Capability = std::string(row.capability);
  }
  return h;
}

void Set(Harness& h, std::string_view status, std::string message) {
  h.TelemetryStatus = std::string(status);
  h.Message = std::move(message);
}

void Set(Harness& h, const StatusMessage& sm) { Set(h, sm.first, sm.second); }

}  // namespace detail

Result<AntigravityHooks> DefaultAntigravityConfigEndpointHooks(std::string_view content) {
  // The installer's own reading decides which blocks are own and which of
  // them use the legacy schema, so discovery and install never disagree.
  auto found = hooks::AntigravityConfigEndpointHooks(content);
  if (!found) return found.error();
  return AntigravityHooks{found->current, found->legacy};
}

Harness DiscoverClaude() {
  Harness h = Start("claude_code");
  detectExecutable(h, {"claude"});
  const std::string home = homeDir();
  const std::string managed = "/Library/Application Support/ClaudeCode/managed-settings.json";
  const std::string folder = claudesession::InstallConfigDir(home).folder;
  if (fileExists(managed)) {
    h.ConfigPath = managed;
  } else if (!folder.empty()) {
    h.ConfigPath = Join(folder, "settings.json");
  }
  if (!h.Detected) {
    h.Detected = dirExists(folder) || dirExists(morvellanobserve::ClaudeConfigDir(home));
  }
  if (!h.ConfigPath.empty() && fileExists(h.ConfigPath)) {
    Set(h, claudeStatus(h.ConfigPath));
  } else {
    Set(h, kMissing, "Claude settings file was not found");
  }
  return h;
}

Harness DiscoverCodex() {
  Harness h = Start("codex_cli");
  detectExecutable(h, {"codex"});
  auto codex_home = codexsession::InstallHomeDir(homeDir());
  if (!codex_home) {
    Set(h, kMissing, "Codex home directory could not be resolved: " + codex_home.error().Message());
    return h;
  }
  h.ConfigPath = Join(codex_home->dir, "config.toml");
  if (fileExists(h.ConfigPath)) {
    Set(h, codexStatus(h.ConfigPath));
  } else {
    Set(h, kMissing, "Codex config file was not found");
  }
  return h;
}

Harness DiscoverGemini() {
  Harness h = Start("gemini_cli");
  detectExecutable(h, {"gemini"});
  h.ConfigPath = GeminiSettingsPath(homeDir());
  if (fileExists(h.ConfigPath)) {
    Set(h, geminiStatus(h.ConfigPath));
  } else {
    Set(h, kMissing, "Gemini settings file was not found");
  }
  return h;
}

Harness DiscoverAntigravity() {
  Harness h = Start("antigravity_cli");
  detectExecutable(h, {"antigravity", "antigravity-cli", "agy"});
  const std::string home = homeDir();
  const std::string project = WorkingPath(".agents/hooks.json");
  const bool project_level = fileExists(project);
  h.ConfigPath = project_level ? project : Join(home, ".gemini/config/hooks.json");
  if (!h.Detected) {
    h.Detected = dirExists(Join(home, ".gemini/config")) || dirExists(WorkingPath(".agents"));
  }
  if (!fileExists(h.ConfigPath)) {
    Set(h, kMissing, "Antigravity hooks.json was not found");
    return h;
  }
  auto bytes = sys::ReadFile(h.ConfigPath);
  if (!bytes) {
    Set(h, kMissing, bytes.error().Message());
    return h;
  }
  auto own = AntigravityConfigEndpointHooks(*bytes);
  if (!own) {
    Set(h, kMisconfigured, "Antigravity hooks JSON is invalid");
  } else if (own->current) {
    Set(h, kEnabled, "Antigravity endpoint hooks are configured");
  } else if (own->legacy) {
    Set(h, kDisabled,
        std::string("Wispen's Antigravity CLI hooks use the legacy schema, which Antigravity does "
                    "not run; rerun wispen endpoint hooks install --harness antigravity") +
            (project_level ? " --level project" : "") + " to rewrite them");
  } else {
    Set(h, kDisabled, "Antigravity hooks exist but endpoint hooks were not found");
  }
  return h;
}

Harness discoverCopilotCLI(std::string_view expected_endpoint) {
  Harness h = Start("copilot_cli");
  detectExecutable(h, {"copilot"});
  const std::string home = homeDir();
  h.ConfigPath = factoryProfilePath(home);
  if (!h.Detected) {
    if (auto dir = DefaultCopilotDir()) h.Detected = fileExists(Join(*dir, "config.json"));
  }
  Set(h, copilotStatus(h.ConfigPath, {std::string(expected_endpoint)}));
  return h;
}

namespace {

// The plug-in marker rule.
StatusMessage pluginMarkerStatus(const std::string& path, std::string_view marker,
                                 std::string enabled, std::string disabled) {
  auto bytes = sys::ReadFile(path);
  if (bytes && bytes->find(marker) != std::string::npos) {
    return {std::string(kEnabled), std::move(enabled)};
  }
  return {std::string(kDisabled), std::move(disabled)};
}

}  // namespace

Harness DiscoverOpenCode() {
  Harness h = Start("opencode");
  detectExecutable(h, {"opencode"});
  auto dir = OpenCodeConfigDir(homeDir());
  h.ConfigPath =
      dir ? Join(*dir, "plugins/wispen.ts") : WorkingPath(".config/opencode/plugins/wispen.ts");
  if (!h.Detected && dir) h.Detected = dirExists(*dir);
  if (!fileExists(h.ConfigPath)) {
    Set(h, kMissing, "Wispen opencode plugin was not found");
    return h;
  }
  Set(h,
      pluginMarkerStatus(h.ConfigPath, "wispen-managed-opencode-plugin:v1",
                         "Wispen opencode plugin is configured",
                         "opencode plugin file exists but Wispen endpoint plugin was not found"));
  return h;
}

Harness DiscoverCline() {
  Harness h = Start("cline");
  detectExecutable(h, {"cline"});
  auto path = clinePluginPath();
  if (!path) {
    Set(h, kMissing, "Cline plugin directory could not be resolved: " + path.error().Message());
    return h;
  }
  h.ConfigPath = *path;
  if (!h.Detected) {
    h.Detected = dirExists(std::filesystem::path(*path).parent_path().parent_path().string());
  }
  if (!fileExists(h.ConfigPath)) {
    Set(h, kMissing, "Wispen Cline plugin was not found");
    return h;
  }
  Set(h, pluginMarkerStatus(h.ConfigPath, "wispen-managed-cline-plugin:v1",
                            "Wispen Cline plugin is configured",
                            "Cline plugin file exists but Wispen endpoint plugin was not found"));
  return h;
}

Harness DiscoverHermes() {
  Harness h = Start("hermes");
  detectExecutable(h, {"hermes"});
  hermessession::ResolvedHome resolved = hermessession::resolveHome(homeDir());
  if (resolved.error || resolved.profile_home.empty()) {
    std::string why = resolved.error ? resolved.error->Message() : "home directory is empty";
    Set(h, kMissing, "Hermes home directory could not be resolved: " + why);
    return h;
  }
  h.ConfigPath = Join(resolved.profile_home, "config.yaml");
  if (!h.Detected) h.Detected = dirExists(resolved.profile_home);
  if (!fileExists(h.ConfigPath)) {
    Set(h, kMissing, "Hermes config.yaml was not found");
    return h;
  }
  auto bytes = sys::ReadFile(h.ConfigPath);
  if (!bytes) {
    Set(h, kMissing, bytes.error().Message());
    return h;
  }
  Set(h, HermesRule(*bytes));
  return h;
}

Harness DiscoverFactory() {
  Harness h = Start("factory");
  detectExecutable(h, {"droid"});
  h.ConfigPath = factoryProfilePath(homeDir());
  if (fileExists(h.ConfigPath)) {
    Set(h, factoryStatus(h.ConfigPath));
  } else {
    Set(h, kMissing,
        "Factory Droid telemetry is configured by the launch environment; set "
        "OTEL_TELEMETRY_ENDPOINT to the local OTLP HTTP receiver");
  }
  return h;
}

Harness discoverVSCode(std::string_view expected_endpoint) {
  Harness h = Start("vscode");
  detectExecutable(h, {"code"});
  if (auto path = vscodeUserSettingsPath(RunningOS())) h.ConfigPath = *path;
  if (!h.Detected) {
    for (const std::string& dir : vscodeUserDataDirsForOS(RunningOS())) {
      if (dirExists(dir)) h.Detected = true;
    }
  }
  Set(h, VSCodeOTelStatus(h.ConfigPath, expected_endpoint));
  return h;
}

Harness DiscoverCursor() {
  Harness h = Start("cursor");
  detectExecutable(h, {"cursor"});
  const std::string home = homeDir();
  h.ConfigPath = Join(home, ".cursor/hooks.json");
  if (!h.Detected) h.Detected = dirExists(Join(home, ".cursor"));
  if (!fileExists(h.ConfigPath)) {
    Set(h, kMissing, "Cursor hooks.json was not found");
    return h;
  }
  auto bytes = sys::ReadFile(h.ConfigPath);
  bool own = false;
  if (bytes) {
    auto has = hooks::ConfigHasEndpointHook(*bytes, "cursor");
    own = has && *has;
  }
  if (own) {
    Set(h, kEnabled, "Cursor endpoint hooks are configured");
  } else {
    Set(h, kDisabled, "Cursor hooks exist but endpoint hooks were not found");
  }
  return h;
}

Harness DiscoverDevin() {
  Harness h = Start("devin-cli");
  detectExecutable(h, {"devin"});
  const std::string home = homeDir();
  const std::string project = WorkingPath(".devin/hooks.v1.json");
  h.ConfigPath = fileExists(project) ? project : Join(home, ".config/devin/config.json");
  if (!h.Detected) {
    h.Detected = dirExists(Join(home, ".config/devin")) || dirExists(WorkingPath(".devin"));
  }
  const std::string db = DevinDefaultDBPath();
  const bool has_db = fileExists(db);
  if (has_db) h.Detected = true;
  if (!fileExists(h.ConfigPath)) {
    Set(h, kMissing, "Devin CLI endpoint hooks were not found");
  } else if (auto bytes = sys::ReadFile(h.ConfigPath); !bytes) {
    Set(h, kMissing, bytes.error().Message());
  } else {
    Set(h, DevinRule(*bytes, {"devin", "devin-cli"}));
  }
  if (has_db) {
    h.Message += " Session history found at " + db + "; read it with wispen endpoint devin sync.";
  }
  return h;
}

Harness DiscoverDevinDesktop() {
  Harness h = Start("devin-desktop");
  const std::string home = homeDir();
  const std::string project = WorkingPath(".windsurf/hooks.json");
  h.ConfigPath = fileExists(project) ? project : Join(home, ".codeium/windsurf/hooks.json");
  if (const std::string app = Join(home, "Library/Application Support/Devin"); dirExists(app)) {
    h.Detected = true;
    h.ExecutablePath = app;
  }
  if (fileExists("/Applications/Devin.app/Contents/Info.plist")) {
    h.Detected = true;
    h.ExecutablePath = "/Applications/Devin.app";
  }
  if (!h.Detected) {
    h.Detected = dirExists(Join(home, ".codeium/windsurf")) || dirExists(WorkingPath(".windsurf"));
  }
  if (!fileExists(h.ConfigPath)) {
    Set(h, kMissing, "Devin Desktop Cascade/Windsurf hooks.json was not found");
    return h;
  }
  auto bytes = sys::ReadFile(h.ConfigPath);
  if (!bytes) {
    Set(h, kMissing, bytes.error().Message());
    return h;
  }
  Set(h, CascadeRule(*bytes));
  if (h.TelemetryStatus == kEnabled) {
    h.Message +=
        "; generate a Devin Desktop event and check the Wispen runtime log to validate hook "
        "execution";
  }
  return h;
}

Harness DiscoverClaudeCowork() {
  // Claude's desktop application has no folder of its own on Linux, so
  // Cowork is never detected here; its telemetry is set by the organisation.
  Harness h = Start("claude_cowork");
  Set(h, kMissing, "Claude Cowork telemetry is configured in Claude organization settings");
  return h;
}

std::vector<Harness> DiscoverAll() {
  std::vector<Harness> out;
  out.reserve(kRegistry.size());
  out.push_back(DiscoverClaude());
  out.push_back(DiscoverCodex());
  out.push_back(DiscoverGemini());
  out.push_back(DiscoverAntigravity());
  out.push_back(discoverCopilotCLI(""));
  out.push_back(DiscoverOpenCode());
  out.push_back(DiscoverKilo());
  out.push_back(DiscoverCline());
  out.push_back(DiscoverPi());
  out.push_back(DiscoverOmp());
  out.push_back(DiscoverOpenClaw());
  out.push_back(DiscoverGrok());
  out.push_back(DiscoverPrime());
  out.push_back(DiscoverOmo());
  out.push_back(DiscoverAmp());
  out.push_back(DiscoverFx());
  out.push_back(DiscoverZed());
  out.push_back(DiscoverWarp());
  out.push_back(DiscoverDsh());
  out.push_back(DiscoverQwen());
  out.push_back(DiscoverKimi());
  out.push_back(DiscoverCortex());
  out.push_back(DiscoverAuggie());
  out.push_back(DiscoverVibe());
  out.push_back(DiscoverJunie());
  out.push_back(DiscoverCrush());
  out.push_back(DiscoverKiro());
  out.push_back(DiscoverGoose());
  out.push_back(DiscoverMuse());
  out.push_back(DiscoverOpenHands());
  out.push_back(DiscoverHermes());
  out.push_back(DiscoverFactory());
  out.push_back(discoverVSCode(""));
  out.push_back(DiscoverCursor());
  out.push_back(DiscoverDevin());
  out.push_back(DiscoverDevinDesktop());
  out.push_back(DiscoverClaudeCowork());
  return out;
}

}  // namespace wispen::endpoint::harness
