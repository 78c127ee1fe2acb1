// DeepSeek Harness's row of the hook dispatch (internal/hookhandler/dispatch/hook_row.h).
#include "internal/hookhandler/dispatch/hook_row.h"
#include "runtimes/dsh/hook/dsh_hook.h"

namespace wispen::hookhandler::dispatch {

constinit const HookRow hook_rows::kDeepSeekHarness{.rules = DshRules};

}  // namespace wispen::hookhandler::dispatch
