#include "internal/endpoint/hooks/hookfiles.h"
#include "internal/endpoint/hooks/target_row.h"
#include "runtimes/cursor/install/cursor.h"

namespace wispen::runtimes::cursor::install {

namespace hooks = endpoint::hooks;

constexpr hooks::TargetOps kCursorTarget =
    hooks::HookFileTarget<catalog::Runtime::kCursor, hooks::InstallCursor, hooks::UninstallCursor,
                          hooks::CursorHookStatus>();

}  // namespace wispen::runtimes::cursor::install

namespace wispen::endpoint::hooks {

constinit const TargetOps target_rows::kCursor = runtimes::cursor::install::kCursorTarget;

}  // namespace wispen::endpoint::hooks
