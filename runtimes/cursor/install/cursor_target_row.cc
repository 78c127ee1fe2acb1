#include "runtimes/cursor/install/target.h"

#include "internal/endpoint/hooks/hookfiles.h"
#include "runtimes/cursor/install/cursor.h"

namespace wispen::runtimes::cursor::install {

namespace hooks = endpoint::hooks;

const hooks::TargetOps& Target() {
  static const hooks::TargetOps ops =
      hooks::HookFileTarget<catalog::Runtime::kCursor, hooks::InstallCursor, hooks::UninstallCursor,
                            hooks::CursorHookStatus>();
  return ops;
}

}  // namespace wispen::runtimes::cursor::install
