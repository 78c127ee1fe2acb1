// Cursor runs Claude Code's hooks too, told by its payload (after Grok
// Build's environment, before Cortex Code).
#include "internal/hookhandler/dispatch/hook_row.h"
#include "runtimes/cursor/hook/cursor_hook.h"

namespace wispen::hookhandler::dispatch {

constinit const HookRow hook_rows::kCursor{.run_own_command = RunCursorCommand,
                                           .rules = CursorRules,
                                           .runs_claude_hooks = LooksLikeCursorPayload,
                                           .claude_hooks_order = 2,
                                           .recorded_elsewhere = CursorRecordedElsewhere};

}  // namespace wispen::hookhandler::dispatch
