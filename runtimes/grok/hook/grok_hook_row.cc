// Grok Build runs Claude Code's hooks as its own, told by its environment
// (tried first), and its own hook file records what it sends them.
#include "internal/hookhandler/dispatch/hook_row.h"
#include "runtimes/grok/hook/grok_hook.h"

namespace wispen::hookhandler::dispatch {

constinit const HookRow hook_rows::kGrokBuild{
    .rules = GrokRules,
    .runs_claude_hooks = [](const json::Value&) { return GrokRunsClaudeHooks(); },
    .claude_hooks_order = 1,
    .records_others_hook = GrokRecordsThisHook};

}  // namespace wispen::hookhandler::dispatch
