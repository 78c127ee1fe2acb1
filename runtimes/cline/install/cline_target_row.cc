#include "internal/endpoint/hooks/target_row.h"
#include "runtimes/cline/install/cline.h"

namespace wispen::runtimes::cline::install {

namespace hooks = endpoint::hooks;

constexpr hooks::TargetOps kClineTarget =
    hooks::PluginTarget<hooks::InstallCline, hooks::UninstallCline, hooks::ClineHookStatus>();

}  // namespace wispen::runtimes::cline::install

namespace wispen::endpoint::hooks {

constinit const TargetOps target_rows::kCline = runtimes::cline::install::kClineTarget;

}  // namespace wispen::endpoint::hooks
