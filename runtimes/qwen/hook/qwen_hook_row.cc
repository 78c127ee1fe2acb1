// Qwen Code's row of the hook dispatch (internal/hookhandler/dispatch/hook_row.h).
#include "internal/hookhandler/dispatch/hook_row.h"
#include "runtimes/qwen/hook/qwen_hook.h"

namespace wispen::hookhandler::dispatch {

constinit const HookRow hook_rows::kQwenCode{.rules = QwenRules};

}  // namespace wispen::hookhandler::dispatch
