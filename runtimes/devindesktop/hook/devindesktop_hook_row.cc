// Devin Desktop's row of the hook dispatch (internal/hookhandler/dispatch/hook_row.h).
#include "internal/hookhandler/dispatch/hook_row.h"
#include "runtimes/devindesktop/hook/devindesktop_hook.h"

namespace wispen::hookhandler::dispatch {

constinit const HookRow hook_rows::kDevinDesktop{.run_own_command = RunDevinDesktopCommand,
                                                 .rules = DevinDesktopRules};

}  // namespace wispen::hookhandler::dispatch
