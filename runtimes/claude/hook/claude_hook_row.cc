// Claude Code's hooks are the frame's own mapping: nothing of its own.
#include "internal/hookhandler/dispatch/hook_row.h"

namespace wispen::hookhandler::dispatch {

constinit const HookRow hook_rows::kClaudeCode{};

}  // namespace wispen::hookhandler::dispatch
