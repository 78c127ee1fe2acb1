// Cortex Code runs Claude Code's hooks, told by its environment and a
// payload without a Claude transcript (tried last); a Claude Code hook whose
// event its own hook file records records nothing.
#include "internal/hookhandler/dispatch/hook_row.h"
#include "runtimes/cortex/hook/cortex_hook.h"

namespace wispen::hookhandler::dispatch {

constinit const HookRow hook_rows::kCortexCode{
    .rules = CortexRules,
    .runs_claude_hooks = CortexRunsClaudeHooks,
    .claude_hooks_order = 3,
    .recorded_elsewhere = [](const json::Value&, std::string_view word, bool claude_hook) {
      return claude_hook && CortexRecordsThisHook(word);
    }};

}  // namespace wispen::hookhandler::dispatch
