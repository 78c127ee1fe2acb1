// Each hook target's installer and uninstaller, behind the replaceable
// installHookTarget and uninstallHookTarget of cmd/endpoint/hooks/hooks.h.
#include <map>
#include <string>
#include <string_view>

#include "cmd/endpoint/hooks/hooks.h"
#include "cmd/endpoint/hooks/hooks_detail.h"
#include "internal/endpoint/hooks/extensions.h"
#include "internal/endpoint/hooks/hookfiles.h"
#include "internal/endpoint/hooks/hooks.h"
#include "internal/endpoint/hooks/plugins.h"
#include "internal/endpoint/hooks/settings_runtimes.h"
#include "internal/endpoint/hooks/special_runtimes.h"
#include "internal/endpoint/hooks/text_runtimes.h"

namespace wispen::cmd {

namespace hooks = endpoint::hooks;

Result<HookInstallRecord> defaultInstallHookTarget(const std::string& target,
                                                   const std::string& level,
                                                   const std::string& log_path, bool user_mode) {
  if (target == "claude") {
    auto s = hooks::InstallClaude(level, log_path, user_mode);
    if (!s) return s.error();
    HookInstallRecord r;
    r.Path = s->settings_path;
    r.Message = s->message;
    return r;
  }
  using FileInstaller =
      Result<hooks::HookFileStatus> (*)(const hooks::Level&, const std::string&, bool);
  static const std::map<std::string_view, FileInstaller> file_installers = {
      {"cursor", hooks::InstallCursor},
      {"devin-cli", hooks::InstallDevin},
      {"devin-desktop", hooks::InstallDevinDesktop},
      {"vscode", hooks::InstallVSCode},
      {"grok", hooks::InstallGrok},
      {"kiro", hooks::InstallKiro},
      {"antigravity", hooks::InstallAntigravity},
      {"openhands", hooks::InstallOpenHands},
      {"codex", hooks::InstallCodex},
      {"auggie", hooks::InstallAuggie},
      {"cortex", hooks::InstallCortex},
      {"factory", hooks::InstallFactory},
      {"junie", hooks::InstallJunie},
      {"qwen", hooks::InstallQwen},
      {"amp", hooks::InstallAmp},
      {"omo", hooks::InstallOmo},
      {"omp", hooks::InstallOmp},
      {"pi", hooks::InstallPi},
      {"prime", hooks::InstallPrime},
      {"hermes", hooks::InstallHermes},
      {"kimi", hooks::InstallKimi},
      {"vibe", hooks::InstallVibe},
  };
  using PluginInstaller =
      Result<hooks::PluginStatus> (*)(const hooks::Level&, const std::string&, bool);
  static const std::map<std::string_view, PluginInstaller> plugin_installers = {
      {"cline", hooks::InstallCline},
      {"kilo", hooks::InstallKilo},
      {"opencode", hooks::InstallOpenCode},
      {"openclaw", hooks::InstallOpenClaw},
  };
  if (auto it = plugin_installers.find(target); it != plugin_installers.end()) {
    auto s = it->second(level, log_path, user_mode);
    if (!s) return s.error();
    HookInstallRecord r;
    r.Path = s->plugin_path;
    r.Message = s->message;
    r.DefaultPluginPath = s->default_plugin_path;
    r.IgnoredPluginPaths = s->ignored_plugin_paths;
    r.ConfigAdvice = s->config_advice;
    return r;
  }
  if (target == "crush") {
    auto s = hooks::InstallCrush(level, log_path, user_mode);
    if (!s) return s.error();
    HookInstallRecord r;
    r.Path = s->ConfigPath;
    r.Message = s->Message;
    return r;
  }
  if (target == "goose") {
    auto s = hooks::InstallGoose(level, log_path, user_mode);
    if (!s) return s.error();
    HookInstallRecord r;
    r.Path = s->HooksPath;
    r.Message = s->Message;
    r.Disabled = s->Disabled;
    r.ShadowedBy = s->ShadowedBy;
    return r;
  }
  if (target == "muse") {
    auto s = hooks::InstallMuse(level, log_path, user_mode);
    if (!s) return s.error();
    HookInstallRecord r;
    r.Path = s->HooksPath;
    r.Message = s->Message;
    r.SettingsPath = s->SettingsPath;
    return r;
  }
  if (target == "dsh") {
    auto s = hooks::InstallDsh(level, log_path, user_mode);
    if (!s) return s.error();
    HookInstallRecord r;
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
    HookInstallRecord r;
    r.Path = s->path;
    r.Message = s->message;
    return r;
  }
  return errors::New(std::string(hookTargetDisplayName(target)) +
                     std::string(kHookNotSupportedSuffix));
}

namespace {

template <class S>
std::string_view MessageOf(const S& s) {
  if constexpr (requires { s.message; }) {
    return s.message;
  } else {
    return s.Message;
  }
}

// A runtime's uninstaller as a call that answers the message of the status
// record it returns.
template <auto Uninstall>
Result<std::string> UninstallMessage(const std::string& level, const std::string& log_path,
                                     bool user_mode) {
  auto s = Uninstall(level, log_path, user_mode);
  if (!s) return s.error();
  return std::string(MessageOf(*s));
}

}  // namespace

Result<std::string> defaultUninstallHookTarget(const std::string& target, const std::string& level,
                                               const std::string& log_path, bool user_mode) {
  using Uninstaller = Result<std::string> (*)(const std::string&, const std::string&, bool);
  static const std::map<std::string_view, Uninstaller> uninstallers = {
      {"claude", UninstallMessage<hooks::UninstallClaude>},
      {"cursor", UninstallMessage<hooks::UninstallCursor>},
      {"codex", UninstallMessage<hooks::UninstallCodex>},
      {"vscode", UninstallMessage<hooks::UninstallVSCode>},
      {"factory", UninstallMessage<hooks::UninstallFactory>},
      {"opencode", UninstallMessage<hooks::UninstallOpenCode>},
      {"kilo", UninstallMessage<hooks::UninstallKilo>},
      {"openhands", UninstallMessage<hooks::UninstallOpenHands>},
      {"kiro", UninstallMessage<hooks::UninstallKiro>},
      {"goose", UninstallMessage<hooks::UninstallGoose>},
      {"kimi", UninstallMessage<hooks::UninstallKimi>},
      {"cortex", UninstallMessage<hooks::UninstallCortex>},
      {"auggie", UninstallMessage<hooks::UninstallAuggie>},
      {"vibe", UninstallMessage<hooks::UninstallVibe>},
      {"junie", UninstallMessage<hooks::UninstallJunie>},
      {"crush", UninstallMessage<hooks::UninstallCrush>},
      {"dsh", UninstallMessage<hooks::UninstallDsh>},
      {"cline", UninstallMessage<hooks::UninstallCline>},
      {"pi", UninstallMessage<hooks::UninstallPi>},
      {"omp", UninstallMessage<hooks::UninstallOmp>},
      {"prime", UninstallMessage<hooks::UninstallPrime>},
      {"omo", UninstallMessage<hooks::UninstallOmo>},
      {"amp", UninstallMessage<hooks::UninstallAmp>},
      {"openclaw", UninstallMessage<hooks::UninstallOpenClaw>},
      {"grok", UninstallMessage<hooks::UninstallGrok>},
      {"qwen", UninstallMessage<hooks::UninstallQwen>},
      {"muse", UninstallMessage<hooks::UninstallMuse>},
      {"hermes", UninstallMessage<hooks::UninstallHermes>},
      {"devin-cli", UninstallMessage<hooks::UninstallDevin>},
      {"devin-desktop", UninstallMessage<hooks::UninstallDevinDesktop>},
      {"antigravity", UninstallMessage<hooks::UninstallAntigravity>},
  };
  if (auto it = uninstallers.find(target); it != uninstallers.end()) {
    return it->second(level, log_path, user_mode);
  }
  return errors::New(std::string(hookTargetDisplayName(target)) +
                     std::string(kHookNotSupportedSuffix));
}

}  // namespace wispen::cmd
