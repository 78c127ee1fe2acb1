#include "internal/endpoint/hooks/targets.h"

#include <map>
#include <string>
#include <string_view>

#include "internal/endpoint/hooks/extensions.h"
#include "internal/endpoint/hooks/hookfiles.h"
#include "internal/endpoint/hooks/hooks.h"
#include "internal/endpoint/hooks/plugins.h"
#include "internal/endpoint/hooks/settings_runtimes.h"
#include "internal/endpoint/hooks/special_runtimes.h"
#include "internal/endpoint/hooks/text_runtimes.h"

namespace wispen::endpoint::hooks {

namespace {

const std::map<std::string_view, std::string_view>& TargetDisplayNames() {
  static const std::map<std::string_view, std::string_view> names = {
      {"claude", "Claude Code"},
      {"cursor", "Cursor"},
      {"codex", "Codex CLI"},
      {"vscode", "VS Code"},
      {"factory", "Factory"},
      {"opencode", "opencode"},
      {"kilo", "Kilo Code"},
      {"openhands", "OpenHands"},
      {"kiro", "Kiro"},
      {"goose", "goose"},
      {"kimi", "Kimi Code"},
      {"cortex", "Cortex Code"},
      {"auggie", "Auggie CLI"},
      {"vibe", "Mistral Vibe"},
      {"junie", "Junie CLI"},
      {"crush", "Crush"},
      {"dsh", "DeepSeek Harness"},
      {"cline", "Cline"},
      {"pi", "Pi"},
      {"omp", "Oh My Pi"},
      {"prime", "Prime Agent"},
      {"omo", "Senpi"},
      {"amp", "Amp"},
      {"openclaw", "OpenClaw Gateway"},
      {"grok", "Grok"},
      {"qwen", "Qwen Code"},
      {"muse", "Muse Code"},
      {"hermes", "Hermes Agent"},
      {"devin-cli", "Devin CLI"},
      {"devin-desktop", "Devin Desktop via Cascade/Windsurf"},
      {"antigravity", "Antigravity CLI"},
  };
  return names;
}

}  // namespace

std::string_view TargetDisplayName(std::string_view target) {
  auto it = TargetDisplayNames().find(target);
  return it == TargetDisplayNames().end() ? std::string_view() : it->second;
}

Result<TargetInstallRecord> InstallTarget(const std::string& target, const std::string& level,
                                          const std::string& log_path, bool user_mode) {
  if (target == "claude") {
    auto s = InstallClaude(level, log_path, user_mode);
    if (!s) return s.error();
    TargetInstallRecord r;
    r.Path = s->settings_path;
    r.Message = s->message;
    return r;
  }
  using FileInstaller =
      Result<HookFileStatus> (*)(const Level&, const std::string&, bool);
  static const std::map<std::string_view, FileInstaller> file_installers = {
      {"cursor", InstallCursor},
      {"devin-cli", InstallDevin},
      {"devin-desktop", InstallDevinDesktop},
      {"vscode", InstallVSCode},
      {"grok", InstallGrok},
      {"kiro", InstallKiro},
      {"antigravity", InstallAntigravity},
      {"openhands", InstallOpenHands},
      {"codex", InstallCodex},
      {"auggie", InstallAuggie},
      {"cortex", InstallCortex},
      {"factory", InstallFactory},
      {"junie", InstallJunie},
      {"qwen", InstallQwen},
      {"amp", InstallAmp},
      {"omo", InstallOmo},
      {"omp", InstallOmp},
      {"pi", InstallPi},
      {"prime", InstallPrime},
      {"hermes", InstallHermes},
      {"kimi", InstallKimi},
      {"vibe", InstallVibe},
  };
  using PluginInstaller =
      Result<PluginStatus> (*)(const Level&, const std::string&, bool);
  static const std::map<std::string_view, PluginInstaller> plugin_installers = {
      {"cline", InstallCline},
      {"kilo", InstallKilo},
      {"opencode", InstallOpenCode},
      {"openclaw", InstallOpenClaw},
  };
  if (auto it = plugin_installers.find(target); it != plugin_installers.end()) {
    auto s = it->second(level, log_path, user_mode);
    if (!s) return s.error();
    TargetInstallRecord r;
    r.Path = s->plugin_path;
    r.Message = s->message;
    r.DefaultPluginPath = s->default_plugin_path;
    r.IgnoredPluginPaths = s->ignored_plugin_paths;
    r.ConfigAdvice = s->config_advice;
    return r;
  }
  if (target == "crush") {
    auto s = InstallCrush(level, log_path, user_mode);
    if (!s) return s.error();
    TargetInstallRecord r;
    r.Path = s->ConfigPath;
    r.Message = s->Message;
    return r;
  }
  if (target == "goose") {
    auto s = InstallGoose(level, log_path, user_mode);
    if (!s) return s.error();
    TargetInstallRecord r;
    r.Path = s->HooksPath;
    r.Message = s->Message;
    r.Disabled = s->Disabled;
    r.ShadowedBy = s->ShadowedBy;
    return r;
  }
  if (target == "muse") {
    auto s = InstallMuse(level, log_path, user_mode);
    if (!s) return s.error();
    TargetInstallRecord r;
    r.Path = s->HooksPath;
    r.Message = s->Message;
    r.SettingsPath = s->SettingsPath;
    return r;
  }
  if (target == "dsh") {
    auto s = InstallDsh(level, log_path, user_mode);
    if (!s) return s.error();
    TargetInstallRecord r;
    r.Path = s->HooksPath;
    r.Message = s->Message;
    r.PathMounted = s->PathMounted;
    r.PatchPath = s->PatchPath;
    if (s->Bridge) {
      r.HasBridge = true;
      r.BridgeSummary = s->Bridge->Summary();
      r.ProfilesWithoutBridge = s->Bridge->ProfilesWithoutBridge();
      r.BridgeInstallCommand = s->Bridge->InstallCommand(
          r.ProfilesWithoutBridge.empty() ? std::string() : r.ProfilesWithoutBridge.front());
    }
    return r;
  }
  if (auto it = file_installers.find(target); it != file_installers.end()) {
    auto s = it->second(level, log_path, user_mode);
    if (!s) return s.error();
    TargetInstallRecord r;
    r.Path = s->path;
    r.Message = s->message;
    return r;
  }
  return errors::New(std::string(TargetDisplayName(target)) +
                     std::string(kHookNotSupportedSuffix));
}

namespace {

template <class S>
std::string_view TargetStatusMessage(const S& s) {
  if constexpr (requires { s.message; }) {
    return s.message;
  } else {
    return s.Message;
  }
}

// A runtime's uninstaller as a call that answers the message of the status
// record it returns.
template <auto Uninstall>
Result<std::string> TargetUninstallMessage(const std::string& level, const std::string& log_path,
                                     bool user_mode) {
  auto s = Uninstall(level, log_path, user_mode);
  if (!s) return s.error();
  return std::string(TargetStatusMessage(*s));
}

}  // namespace

Result<std::string> UninstallTarget(const std::string& target, const std::string& level,
                                    const std::string& log_path, bool user_mode) {
  using Uninstaller = Result<std::string> (*)(const std::string&, const std::string&, bool);
  static const std::map<std::string_view, Uninstaller> uninstallers = {
      {"claude", TargetUninstallMessage<UninstallClaude>},
      {"cursor", TargetUninstallMessage<UninstallCursor>},
      {"codex", TargetUninstallMessage<UninstallCodex>},
      {"vscode", TargetUninstallMessage<UninstallVSCode>},
      {"factory", TargetUninstallMessage<UninstallFactory>},
      {"opencode", TargetUninstallMessage<UninstallOpenCode>},
      {"kilo", TargetUninstallMessage<UninstallKilo>},
      {"openhands", TargetUninstallMessage<UninstallOpenHands>},
      {"kiro", TargetUninstallMessage<UninstallKiro>},
      {"goose", TargetUninstallMessage<UninstallGoose>},
      {"kimi", TargetUninstallMessage<UninstallKimi>},
      {"cortex", TargetUninstallMessage<UninstallCortex>},
      {"auggie", TargetUninstallMessage<UninstallAuggie>},
      {"vibe", TargetUninstallMessage<UninstallVibe>},
      {"junie", TargetUninstallMessage<UninstallJunie>},
      {"crush", TargetUninstallMessage<UninstallCrush>},
      {"dsh", TargetUninstallMessage<UninstallDsh>},
      {"cline", TargetUninstallMessage<UninstallCline>},
      {"pi", TargetUninstallMessage<UninstallPi>},
      {"omp", TargetUninstallMessage<UninstallOmp>},
      {"prime", TargetUninstallMessage<UninstallPrime>},
      {"omo", TargetUninstallMessage<UninstallOmo>},
      {"amp", TargetUninstallMessage<UninstallAmp>},
      {"openclaw", TargetUninstallMessage<UninstallOpenClaw>},
      {"grok", TargetUninstallMessage<UninstallGrok>},
      {"qwen", TargetUninstallMessage<UninstallQwen>},
      {"muse", TargetUninstallMessage<UninstallMuse>},
      {"hermes", TargetUninstallMessage<UninstallHermes>},
      {"devin-cli", TargetUninstallMessage<UninstallDevin>},
      {"devin-desktop", TargetUninstallMessage<UninstallDevinDesktop>},
      {"antigravity", TargetUninstallMessage<UninstallAntigravity>},
  };
  if (auto it = uninstallers.find(target); it != uninstallers.end()) {
    return it->second(level, log_path, user_mode);
  }
  return errors::New(std::string(TargetDisplayName(target)) +
                     std::string(kHookNotSupportedSuffix));
}

}  // namespace wispen::endpoint::hooks
