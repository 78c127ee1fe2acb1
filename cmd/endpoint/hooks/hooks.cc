#include "cmd/endpoint/hooks/hooks.h"

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "cmd/commands.h"
#include "internal/claudesession/locations.h"
#include "internal/codexsession/store.h"
#include "internal/endpoint/harness/targets.h"
#include "internal/endpoint/hooks/extensions.h"
#include "internal/endpoint/hooks/hookfiles.h"
#include "internal/endpoint/hooks/hooks.h"
#include "internal/endpoint/hooks/plugins.h"
#include "internal/endpoint/hooks/settings_runtimes.h"
#include "internal/endpoint/hooks/special_runtimes.h"
#include "internal/endpoint/hooks/text_runtimes.h"
#include "internal/endpoint/lifecycle/lifecycle.h"
#include "internal/sessionsync/sessionsync.h"
#include "lib/json/writer.h"
#include "lib/sys/sys.h"
#include "lib/textquote/textquote.h"

namespace wispen::cmd {

namespace harness = endpoint::harness;
namespace hooks = endpoint::hooks;

void addEndpointModeFlags(cli::Command& c) {
  c.Flags().Bool("user", 0, true, "Use per-user endpoint paths");
  c.Flags().Bool("system", 0, false, "Use system endpoint paths and the system collector service");
  c.Flags().String("log-path", 0, "", "Runtime JSONL log path");
}

bool endpointUserMode(const cli::Command& c) {
  return c.LookupFlag("user")->Bool() && !c.LookupFlag("system")->Bool();
}

runtimelog::config::Config defaultLoadConfigForMode(bool user_mode, const std::string& log_path) {
  return endpoint::lifecycle::loadOrDefault(user_mode, log_path);
}

runtimelog::config::Config loadOrDefaultConfig(const cli::Command& c) {
  return loadConfigForMode(endpointUserMode(c), c.LookupFlag("log-path")->String());
}

std::vector<std::string> splitCSV(std::string_view text) { return harness::splitCSV(text); }

std::vector<std::string> splitHarnessCSV(std::string_view text) {
  return harness::splitHarnessCSV(text);
}

Result<std::vector<std::string>> hookTargets(const cli::Command& c) {
  const std::string& level = c.LookupFlag("level")->String();
  if (c.LookupFlag("all")->Bool()) return harness::AllHookTargets(level);
  return harness::canonicalHookTargets(splitCSV(c.LookupFlag("harness")->String()));
}

Status printPlannedActions(const cli::Command& c, const std::vector<plannedAction>& actions) {
  cli::Writer& out = c.OutOrStdout();
  const cli::Flag* json_flag = c.LookupFlag("json");
  if (json_flag != nullptr && json_flag->Bool()) {
    json::Writer w;
    w.BeginArray();
    for (const plannedAction& a : actions) {
      w.BeginObject();
      w.Key("action");
      w.String(a.Action);
      if (!a.Target.empty()) {
        w.Key("target");
        w.String(a.Target);
      }
      if (!a.Message.empty()) {
        w.Key("message");
        w.String(a.Message);
      }
      w.EndObject();
    }
    w.EndArray();
    out.Write(w.str() + "\n");
    return {};
  }
  for (const plannedAction& a : actions) {
    std::string line = a.Action;
    if (!a.Target.empty()) line += " " + a.Target;
    if (!a.Message.empty()) line += " (" + a.Message + ")";
    out.Write(line + "\n");
  }
  return {};
}

namespace {

const std::map<std::string_view, std::string_view>& DisplayNames() {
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

// The result line of each target; "%s" is the path shown.
const std::map<std::string_view, std::string_view>& ResultLines() {
  static const std::map<std::string_view, std::string_view> lines = {
      {"claude", "Claude Code hooks installed: "},
      {"cursor", "Cursor hooks installed: "},
      {"codex", "Codex CLI endpoint hooks installed: "},
      {"vscode", "VS Code hooks installed: "},
      {"factory", "Factory hooks installed: "},
      {"opencode", "opencode plugin installed: "},
      {"kilo", "Kilo Code plugin installed: "},
      {"openhands", "OpenHands hooks installed: "},
      {"kiro", "Kiro hooks installed: "},
      {"goose", "goose hooks installed: "},
      {"kimi", "Kimi Code hooks installed: "},
      {"cortex", "Cortex Code hooks installed: "},
      {"auggie", "Auggie CLI hooks installed: "},
      {"vibe", "Mistral Vibe hooks installed: "},
      {"junie", "Junie CLI hooks installed: "},
      {"crush", "Crush hooks installed: "},
      {"dsh", "DeepSeek Harness hooks installed: "},
      {"cline", "Cline plugin installed: "},
      {"pi", "Pi extension installed: "},
      {"omp", "Oh My Pi extension installed: "},
      {"prime", "Prime Agent extension installed: "},
      {"omo", "Senpi extension installed: "},
      {"amp", "Amp plugin installed: "},
      {"openclaw", "OpenClaw plugin installed: "},
      {"grok", "Grok hooks installed: "},
      {"qwen", "Qwen Code hooks installed: "},
      {"muse", "Muse Code hooks installed: "},
      {"hermes", "Hermes Agent hooks installed: "},
      {"devin-cli", "Devin CLI hooks installed: "},
      {"devin-desktop", "Devin Desktop hooks installed: "},
      {"antigravity", "Antigravity hooks installed: "},
  };
  return lines;
}

// Advice printed after the result whatever the installer reports.
const std::map<std::string_view, std::string_view>& FixedAdvice() {
  static const std::map<std::string_view, std::string_view> advice = {
      {"goose", "Start a new goose session (or restart the desktop app) for the plugin to be "
                "discovered."},
      {"kimi", "Start a new Kimi Code session (or run /reload) for the hooks to take effect."},
      {"cortex", "Start a new Cortex Code session for the hooks to take effect."},
      {"auggie", "Auggie CLI: a session already running may keep the hooks it loaded; start a new "
                 "one to be sure Wispen's run."},
      {"vibe", "Start a new Vibe session for the hooks to take effect."},
      {"junie", "Junie CLI: no PermissionRequest hook is installed, because on Junie a hook there "
                "that exits 0 approves the action; approvals are not recorded on this runtime."},
      {"crush", "Crush: start a new session for the hooks to load. Crush hooks carry no prompt "
                "text and no token usage, so prompts and tokens are not recorded on this runtime "
                "yet."},
      {"dsh", "Restart dsh (or rely on its config watcher, if your profile enables HMR) for the "
              "hooks to take effect."},
      {"amp", "Restart Amp, or run \"plugins: reload\" from its command palette, to load it."},
      {"openclaw", "Restart the gateway, or run `openclaw plugins reload wispen-endpoint`, for "
                   "OpenClaw to pick the plugin up."},
      {"hermes", "Hermes may prompt to trust new shell hooks on first use; use "
                 "HERMES_ACCEPT_HOOKS=1 or hooks_auto_accept: true for non-TTY runs."},
      {"devin-desktop", "Devin Desktop hook files are installed; generate a Desktop event and "
                        "check the runtime log to validate execution."},
  };
  return advice;
}

bool Has(std::string_view text, std::string_view needle) {
  return text.find(needle) != std::string_view::npos;
}

void Line(cli::Writer& w, std::string_view text) {
  w.Write(text);
  if (text.empty() || text.back() != '\n') w.Write("\n");
}

void PrintInstallResult(cli::Writer& out, cli::Writer& notes, const std::string& target,
                        const HookInstallRecord& r, const std::string& level) {
  const bool project = level == "project";
  out.Write(std::string(ResultLines().at(target)) + r.Path + "\n");
  if (target == "claude") {
    if (!project && claudesession::InstallConfigDir(sys::GetenvOr("HOME")).injected) {
      Line(notes,
           "CLAUDE_CONFIG_DIR here is the profile Orca rebuilds from your own Claude Code config "
           "for the account it manages, so Wispen configured your own instead.");
    }
  } else if (target == "codex") {
    auto home = codexsession::InstallHomeDir(sys::GetenvOr("HOME"));
    if (!project && home && home->set_aside) {
      Line(notes,
           "CODEX_HOME here is the home Orca rebuilds from ~/.codex for the account it manages, "
           "so Wispen configured ~/.codex instead.");
    }
    // Codex runs no hook the user has not trusted; the status says how.
    if (Has(r.Message, "not trusted")) Line(notes, r.Message);
  } else if (target == "opencode") {
    if (!r.IgnoredPluginPaths.empty()) Line(notes, r.Message);
    if (!r.DefaultPluginPath.empty()) {
      Line(notes, "Wispen's opencode plugin is also at " + r.DefaultPluginPath +
                      ", which OpenCode sessions started without OPENCODE_CONFIG_DIR use. "
                      "OpenCode 1.x sessions started with it load both copies and record each "
                      "event twice. If every OpenCode session sets OPENCODE_CONFIG_DIR, remove "
                      "that file.\n");
    }
  } else if (target == "kilo") {
    if (!r.DefaultPluginPath.empty()) Line(notes, r.Message);
  } else if (target == "openhands") {
    if (!project) {
      Line(notes,
           "OpenHands reads a repository's own .openhands/hooks.json in preference to this one, "
           "and its agent server (used by the CLI and the GUI) reads only the repository file. "
           "Run the install again with --level project inside a repository to cover those.");
    }
  } else if (target == "goose") {
    if (r.Disabled) {
      Line(notes, r.Message);
    } else if (!r.ShadowedBy.empty() && Has(r.Message, "shadowed")) {
      Line(notes, r.Message);
    }
  } else if (target == "dsh") {
    if (r.PathMounted) {
      out.Write("DeepSeek Harness hook bridge: already mounted by path, no row written (" +
                r.BridgeSummary + ")\n");
    } else {
      out.Write("DeepSeek Harness hook bridge mounted in: " + r.PatchPath + "\n");
    }
    if (r.HasBridge && !r.PathMounted && !r.ProfilesWithoutBridge.empty()) {
      std::string names;
      for (const std::string& p : r.ProfilesWithoutBridge) {
        if (!names.empty()) names += ", ";
        names += p;
      }
      notes.Write("DeepSeek Harness profile(s) " + names +
                  " do not have the hook bridge installed and will boot without hooks. To add it "
                  "to one: " +
                  r.BridgeInstallCommand + "\n");
    }
  } else if (target == "pi") {
    if (project) {
      Line(notes,
           "Project-level Pi extensions are subject to Pi's project-trust prompt; a user-level "
           "install needs no further interaction.");
    }
  } else if (target == "omp") {
    if (project) {
      Line(notes,
           "Project-level Oh My Pi extensions cover only this working directory; a user-level "
           "install follows the operator across checkouts.");
    }
  } else if (target == "openclaw") {
    if (project) {
      Line(notes,
           "Project-level OpenClaw plugins are discovered relative to the gateway's workspace, "
           "not the directory you install from; a user-level install follows the gateway.");
    }
    for (const std::string& a : r.ConfigAdvice) Line(notes, a);
  } else if (target == "grok") {
    if (Has(r.Message, "/hooks-trust")) Line(notes, r.Message);
  } else if (target == "qwen") {
    if (Has(r.Message, "trusted")) Line(notes, r.Message);
  } else if (target == "muse") {
    out.Write("Muse Code settings updated: " + r.SettingsPath + "\n");
  }
  if (auto it = FixedAdvice().find(target); it != FixedAdvice().end()) Line(notes, it->second);
}

// Each layer of the error and everything it wraps or joins.
bool AnyLayer(const Error& err, const std::function<bool(const Error&)>& test) {
  if (test(err)) return true;
  for (const Error& cause : err.Causes()) {
    if (AnyLayer(cause, test)) return true;
  }
  return false;
}

bool ContextStarts(const Error& e, std::string_view prefix) {
  return e.Context().rfind(prefix, 0) == 0;
}

constexpr std::string_view kNotSupportedSuffix = " endpoint hooks are not supported yet";

}  // namespace

std::string_view hookTargetDisplayName(std::string_view target) {
  auto it = DisplayNames().find(target);
  return it == DisplayNames().end() ? std::string_view() : it->second;
}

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
  return errors::New(std::string(hookTargetDisplayName(target)) + std::string(kNotSupportedSuffix));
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
  return errors::New(std::string(hookTargetDisplayName(target)) + std::string(kNotSupportedSuffix));
}

bool skipInHookSweep(cli::Writer& warnings, const Error& err) {
  const std::string text = err.Message();
  if (AnyLayer(err, [](const Error& e) {
        return ContextStarts(e, "DeepSeek Harness hook telemetry was not installed: ");
      })) {
    warnings.Write("Warning: skipped DeepSeek Harness: " + text + "\n");
    return true;
  }
  std::string runtime;
  if (AnyLayer(err, [&](const Error& e) {
        if (!hooks::IsUnreadableConfig(e)) return false;
        runtime = e.Context().substr(0, e.Context().find(" config "));
        return true;
      })) {
    warnings.Write("Warning: skipped " + runtime + ": " + text + "\n");
    return true;
  }
  if (AnyLayer(err, [](const Error& e) {
        return ContextStarts(e, "Muse Code already registers a managed hooks file at ");
      })) {
    warnings.Write("Warning: skipped Muse Code: " + text + "\n");
    return true;
  }
  // A runtime whose installer this build does not carry yet is passed over
  // too, so a run over every target still installs the others.
  if (AnyLayer(err, [&](const Error& e) {
        const std::string& c = e.Context();
        if (c.size() <= kNotSupportedSuffix.size() || !c.ends_with(kNotSupportedSuffix)) {
          return false;
        }
        runtime = c.substr(0, c.size() - kNotSupportedSuffix.size());
        return true;
      })) {
    warnings.Write("Warning: skipped " + runtime + ": " + text + "\n");
    return true;
  }
  return false;
}

Status installEndpointHookTargetTo(cli::Writer& out, cli::Writer& notes, const std::string& target,
                                   const runtimelog::config::Config& cfg, const std::string& level) {
  std::string name(sys::TrimSpace(target));
  if (name.empty()) return {};
  if (ResultLines().find(name) == ResultLines().end()) {
    return errors::Errorf("unsupported hook harness {}", textquote::Quote(target));
  }
  auto record = installHookTarget(name, level, cfg.log_path, cfg.user_mode);
  if (!record) return record.error();
  PrintInstallResult(out, notes, name, *record, level);
  return {};
}

Status installEndpointHookTargets(cli::Writer& out, cli::Writer& warnings,
                                  const std::vector<std::string>& targets, bool sweep,
                                  const runtimelog::config::Config& cfg, const std::string& level) {
  for (const std::string& t : targets) {
    Status st = installEndpointHookTargetTo(out, out, t, cfg, level);
    if (st) continue;
    if (!sweep || !skipInHookSweep(warnings, st.error())) return st;
  }
  return {};
}

Status uninstallEndpointHookTarget(cli::Writer& out, const std::string& target,
                                   const runtimelog::config::Config& cfg, const std::string& level) {
  std::string name(sys::TrimSpace(target));
  if (name.empty()) return {};
  if (ResultLines().find(name) == ResultLines().end()) {
    return errors::Errorf("unsupported hook harness {}", textquote::Quote(target));
  }
  auto message = uninstallHookTarget(name, level, cfg.log_path, cfg.user_mode);
  if (!message) return message.error();
  out.Write(*message + "\n");
  return {};
}

Status uninstallEndpointHookTargets(cli::Writer& out, cli::Writer& warnings,
                                    const std::vector<std::string>& targets, bool sweep,
                                    const runtimelog::config::Config& cfg, const std::string& level) {
  for (const std::string& t : targets) {
    Status st = uninstallEndpointHookTarget(out, t, cfg, level);
    if (st) continue;
    if (!sweep || !skipInHookSweep(warnings, st.error())) return st;
  }
  return {};
}

namespace {

void AddHookFlags(cli::Command& c, bool json) {
  addEndpointModeFlags(c);
  c.Flags().String("harness", 0, "cursor", "Comma-separated hook harnesses");
  c.Flags().String("level", 0, "user", "Hook install level: user or project");
  c.Flags().Bool("all", 0, false, "Target all supported hook harnesses");
  if (json) {
    c.Flags().Bool("json", 0, false, "Print the result as JSON");
  } else {
    c.Flags().Bool("dry-run", 0, false, "Print planned hook actions without changing files");
  }
}

Status runEndpointHooksInstall(cli::Command& c, const std::vector<std::string>&) {
  auto targets = hookTargets(c);
  if (!targets) return targets.error();
  if (c.LookupFlag("dry-run")->Bool()) {
    std::vector<plannedAction> plan;
    for (const std::string& t : *targets) {
      plan.push_back({"configure_harness", t, "install endpoint hook integration"});
    }
    return printPlannedActions(c, plan);
  }
  runtimelog::config::Config cfg = loadOrDefaultConfig(c);
  Status st = installEndpointHookTargets(c.OutOrStdout(), c.ErrOrStderr(), *targets,
                                         c.LookupFlag("all")->Bool(), cfg,
                                         c.LookupFlag("level")->String());
  if (!st) return sessionsync::WithSystemPrivilegeHint(st.error(), endpointUserMode(c));
  return {};
}

// Like the install, without the elevation hint: a refusal comes back as
// the uninstaller gave it.
Status runEndpointHooksUninstall(cli::Command& c, const std::vector<std::string>&) {
  auto targets = hookTargets(c);
  if (!targets) return targets.error();
  if (c.LookupFlag("dry-run")->Bool()) {
    std::vector<plannedAction> plan;
    for (const std::string& t : *targets) {
      plan.push_back({"remove_hook", t, "uninstall endpoint hook integration"});
    }
    return printPlannedActions(c, plan);
  }
  runtimelog::config::Config cfg = loadOrDefaultConfig(c);
  return uninstallEndpointHookTargets(c.OutOrStdout(), c.ErrOrStderr(), *targets,
                                      c.LookupFlag("all")->Bool(), cfg,
                                      c.LookupFlag("level")->String());
}

}  // namespace

std::unique_ptr<cli::Command> NewEndpointHooksCommand() {
  auto group = std::make_unique<cli::Command>("hooks", "Manage endpoint hook integrations");
  auto install =
      std::make_unique<cli::Command>("install", "Install endpoint hooks for supported harnesses");
  install->args = cli::ArbitraryArgs();
  install->silence_usage = true;
  AddHookFlags(*install, false);
  install->run = runEndpointHooksInstall;
  group->AddCommand(std::move(install));
  auto uninstall = std::make_unique<cli::Command>(
      "uninstall", "Uninstall endpoint hooks for supported harnesses");
  uninstall->args = cli::ArbitraryArgs();
  uninstall->silence_usage = true;
  AddHookFlags(*uninstall, false);
  uninstall->run = runEndpointHooksUninstall;
  group->AddCommand(std::move(uninstall));
  group->AddCommand(NewEndpointHooksStatusCommand());
  group->AddCommand(NewEndpointHooksRepairCommand());
  return group;
}

// The replaceable entry points declared in cmd/endpoint/hooks/hooks.h, defined once here
// rather than in every file that includes it.
std::function<runtimelog::config::Config(bool, const std::string&)> loadConfigForMode =
    defaultLoadConfigForMode;
std::function<Result<HookInstallRecord>(const std::string&, const std::string&, const std::string&,
                                        bool)>
    installHookTarget = defaultInstallHookTarget;
std::function<Result<std::string>(const std::string&, const std::string&, const std::string&, bool)>
    uninstallHookTarget = defaultUninstallHookTarget;

}  // namespace wispen::cmd
