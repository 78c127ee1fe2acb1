// What `endpoint hooks install` prints for each target: its result line and
// the advice that goes with it.
#include <map>
#include <string>
#include <string_view>

#include "cmd/endpoint/hooks/hooks.h"
#include "cmd/endpoint/hooks/hooks_detail.h"
#include "runtimes/claude/store/locations.h"
#include "runtimes/codex/store/store.h"
#include "lib/sys/sys.h"
#include "lib/textquote/textquote.h"

namespace wispen::cmd {

namespace {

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
      {"goose",
       "Start a new goose session (or restart the desktop app) for the plugin to be "
       "discovered."},
      {"kimi", "Start a new Kimi Code session (or run /reload) for the hooks to take effect."},
      {"cortex", "Start a new Cortex Code session for the hooks to take effect."},
      {"auggie",
       "Auggie CLI: a session already running may keep the hooks it loaded; start a new "
       "one to be sure Wispen's run."},
      {"vibe", "Start a new Vibe session for the hooks to take effect."},
      {"junie",
       "Junie CLI: no PermissionRequest hook is installed, because on Junie a hook there "
       "that exits 0 approves the action; approvals are not recorded on this runtime."},
      {"crush",
       "Crush: start a new session for the hooks to load. Crush hooks carry no prompt "
       "text and no token usage, so prompts and tokens are not recorded on this runtime "
       "yet."},
      {"dsh",
       "Restart dsh (or rely on its config watcher, if your profile enables HMR) for the "
       "hooks to take effect."},
      {"amp", "Restart Amp, or run \"plugins: reload\" from its command palette, to load it."},
      {"openclaw",
       "Restart the gateway, or run `openclaw plugins reload wispen-endpoint`, for "
       "OpenClaw to pick the plugin up."},
      {"hermes",
       "Hermes may prompt to trust new shell hooks on first use; use "
       "HERMES_ACCEPT_HOOKS=1 or hooks_auto_accept: true for non-TTY runs."},
      {"devin-desktop",
       "Devin Desktop hook files are installed; generate a Desktop event and "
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

}  // namespace

Result<std::string> namedHookTarget(const std::string& target) {
  std::string name(sys::TrimSpace(target));
  if (!name.empty() && !ResultLines().contains(name)) {
    return errors::Errorf("unsupported hook harness {}", textquote::Quote(target));
  }
  return name;
}

Status installEndpointHookTargetTo(cli::Writer& out, cli::Writer& notes, const std::string& target,
                                   const runtimelog::config::Config& cfg,
                                   const std::string& level) {
  auto name = namedHookTarget(target);
  if (!name) return name.error();
  if (name->empty()) return {};
  auto record = installHookTarget(*name, level, cfg.log_path, cfg.user_mode);
  if (!record) return record.error();
  PrintInstallResult(out, notes, *name, *record, level);
  return {};
}

}  // namespace wispen::cmd
