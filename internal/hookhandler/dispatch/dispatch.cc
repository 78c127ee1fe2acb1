#include "internal/hookhandler/dispatch/dispatch.h"

#include "internal/hookhandler/hookhandler.h"
#include "internal/hookhandler/tool_rules.h"
#include "runtimes/amp/hook/amp_hook.h"
#include "runtimes/antigravity/hook/antigravity_hook.h"
#include "runtimes/auggie/hook/auggie_hook.h"
#include "runtimes/catalog/catalog.h"
#include "runtimes/cline/hook/cline_hook.h"
#include "runtimes/codex/hook/codex_hook.h"
#include "runtimes/copilot/hook/copilot_hook.h"
#include "runtimes/cortex/hook/cortex_hook.h"
#include "runtimes/crush/hook/crush_hook.h"
#include "runtimes/cursor/hook/cursor_hook.h"
#include "runtimes/devin/hook/devin_hook.h"
#include "runtimes/devindesktop/hook/devindesktop_hook.h"
#include "runtimes/dsh/hook/dsh_hook.h"
#include "runtimes/factory/hook/factory_hook.h"
#include "runtimes/goose/hook/goose_hook.h"
#include "runtimes/grok/hook/grok_hook.h"
#include "runtimes/hermes/hook/hermes_hook.h"
#include "runtimes/junie/hook/junie_hook.h"
#include "runtimes/kimi/hook/kimi_hook.h"
#include "runtimes/kiro/hook/kiro_hook.h"
#include "runtimes/muse/hook/muse_hook.h"
#include "runtimes/openclaw/hook/openclaw_hook.h"
#include "runtimes/opencode/hook/opencode_hook.h"
#include "runtimes/openhands/hook/openhands_hook.h"
#include "runtimes/pi/hook/pi_hook.h"
#include "runtimes/qwen/hook/qwen_hook.h"
#include "runtimes/vibe/hook/vibe_hook.h"
#include "runtimes/vscode/hook/vscode_hook.h"

namespace wispen::hookhandler::dispatch {

using runtimes::catalog::Runtime;

namespace {

namespace catalog = runtimes::catalog;

// The hosts that run Claude Code's hooks as their own, in the order they
// are told apart: Grok by its environment, Cursor by its payload, Cortex
// Code by its environment and a payload without a Claude transcript.
std::optional<Runtime> ClaudeHooksHost(const json::Value& payload) {
  if (GrokRunsClaudeHooks()) return Runtime::kGrokBuild;
  if (LooksLikeCursorPayload(payload)) return Runtime::kCursor;
  if (CortexRunsClaudeHooks(payload)) return Runtime::kCortexCode;
  return std::nullopt;
}

// The runtimes' own reasons for a run to record nothing: its event is
// recorded by the runtime's own hook file (Cursor's, Cortex Code's for a
// Claude Code hook they run; Grok's for any hook but its own), or comes
// from a Cursor cloud agent or draft.
bool RecordedElsewhere(const json::Value& payload) {
  const RunState& run = Run();
  const std::string& word = run.command;
  const bool claude_hook = run.requested_platform == catalog::Platform(Runtime::kClaudeCode);
  const std::optional<Runtime> runtime = RuntimeOf(run.platform);
  bool skip = false;
  if (runtime == Runtime::kCursor) skip = CursorRecordedElsewhere(payload, word, claude_hook);
  if (claude_hook && runtime == Runtime::kCortexCode) skip = skip || CortexRecordsThisHook(word);
  if (run.requested_platform != catalog::Platform(Runtime::kGrokBuild)) {
    skip = skip || GrokRecordsThisHook(word);
  }
  return skip;
}

}  // namespace

RuntimeDispatch Runtimes() {
  return RuntimeDispatch{.run_event_command = RunEventCommand,
                         .rules = RulesFor,
                         .claude_hooks_host = ClaudeHooksHost,
                         .recorded_elsewhere = RecordedElsewhere};
}

int Main(const std::vector<std::string>& args, std::string_view version) {
  return hookhandler::Main(args, version, Runtimes());
}

std::optional<Status> RunEventCommand(std::string_view command) {
  // The commands of a runtime's own besides its event command: each is a
  // command whatever the platform word, and records for its runtime only.
  if (std::optional<Status> s = RunCodexCommand(command)) return s;
  if (std::optional<Status> s = RunCursorCommand(command)) return s;
  if (std::optional<Status> s = RunDevinDesktopCommand(command)) return s;
  const std::optional<Runtime> runtime = runtimes::catalog::FindEventCommand(command);
  if (!runtime) return std::nullopt;
  // Every runtime has its case, so that one added to the list without its
  // own does not compile (-Wswitch); those without an event command answer
  // nothing.
  switch (*runtime) {
    case Runtime::kAmp:
      return RunAmpEvent(command);
    case Runtime::kCline:
      return RunClineEvent(command);
    case Runtime::kOpenCode:
    case Runtime::kKiloCode:
      return RunOpenCodeEvent(*runtime, command);
    case Runtime::kOpenClaw:
      return RunOpenClawEvent(command);
    case Runtime::kPi:
    case Runtime::kOhMyPi:
    case Runtime::kSenpi:
    case Runtime::kPrimeAgent:
      return RunPiEvent(*runtime, command);
    case Runtime::kCrush:
      return runCrushEvent();
    case Runtime::kMistralVibe:
      return runVibeEvent();
    case Runtime::kClaudeCode:
    case Runtime::kCodexCli:
    case Runtime::kGeminiCli:
    case Runtime::kAntigravity:
    case Runtime::kCopilotCli:
    case Runtime::kGrokBuild:
    case Runtime::kFx:
    case Runtime::kZedAgent:
    case Runtime::kWarp:
    case Runtime::kDeepSeekHarness:
    case Runtime::kQwenCode:
    case Runtime::kKimiCode:
    case Runtime::kCortexCode:
    case Runtime::kAuggie:
    case Runtime::kJunie:
    case Runtime::kKiro:
    case Runtime::kGoose:
    case Runtime::kMuseCode:
    case Runtime::kOpenHands:
    case Runtime::kHermes:
    case Runtime::kFactory:
    case Runtime::kVSCode:
    case Runtime::kCursor:
    case Runtime::kDevinCli:
    case Runtime::kDevinDesktop:
    case Runtime::kClaudeCowork:
    case Runtime::kHarness2:
    case Runtime::kCodexDesktop:
    case Runtime::kClaudeAgentSdk:
    case Runtime::kClaudeDesktop:
    case Runtime::kChatGptDesktop:
    case Runtime::kClaudeWeb:
    case Runtime::kChatGptWeb:
    case Runtime::kPerplexityWeb:
    case Runtime::kGrokBot:
      return std::nullopt;
  }
  return std::nullopt;
}

const HookRules* RulesFor(Runtime runtime) {
  switch (runtime) {
    case Runtime::kDeepSeekHarness:
      return &DshRules();
    case Runtime::kQwenCode:
      return &QwenRules();
    case Runtime::kKimiCode:
      return &KimiRules();
    case Runtime::kCortexCode:
      return &CortexRules();
    case Runtime::kAuggie:
      return &AuggieRules();
    case Runtime::kJunie:
      return &JunieRules();
    case Runtime::kKiro:
      return &KiroRules();
    case Runtime::kGoose:
      return &GooseRules();
    case Runtime::kOpenHands:
      return &OpenHandsRules();
    case Runtime::kDevinDesktop:
      return &DevinDesktopRules();
    case Runtime::kDevinCli:
      return &DevinCliRules();
    case Runtime::kAntigravity:
      return &AntigravityRules();
    case Runtime::kCursor:
      return &CursorRules();
    case Runtime::kHermes:
      return &HermesRules();
    case Runtime::kFactory:
      return &FactoryRules();
    case Runtime::kGrokBuild:
      return &GrokRules();
    case Runtime::kMuseCode:
      return &MuseRules();
    case Runtime::kVSCode:
      return &VSCodeRules();
    case Runtime::kCopilotCli:
      return &CopilotRules();
    case Runtime::kClaudeCode:
    case Runtime::kCodexCli:
    case Runtime::kGeminiCli:
    case Runtime::kOpenCode:
    case Runtime::kKiloCode:
    case Runtime::kCline:
    case Runtime::kPi:
    case Runtime::kOhMyPi:
    case Runtime::kOpenClaw:
    case Runtime::kPrimeAgent:
    case Runtime::kSenpi:
    case Runtime::kAmp:
    case Runtime::kFx:
    case Runtime::kZedAgent:
    case Runtime::kWarp:
    case Runtime::kMistralVibe:
    case Runtime::kCrush:
    case Runtime::kClaudeCowork:
    case Runtime::kHarness2:
    case Runtime::kCodexDesktop:
    case Runtime::kClaudeAgentSdk:
    case Runtime::kClaudeDesktop:
    case Runtime::kChatGptDesktop:
    case Runtime::kClaudeWeb:
    case Runtime::kChatGptWeb:
    case Runtime::kPerplexityWeb:
    case Runtime::kGrokBot:
      return nullptr;
  }
  return nullptr;
}

}  // namespace wispen::hookhandler::dispatch
