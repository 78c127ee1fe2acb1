#include "runtimes/cline/install/target.h"

#include "runtimes/cline/install/cline.h"

namespace wispen::runtimes::cline::install {

namespace hooks = endpoint::hooks;

const hooks::TargetOps& Target() {
  static const hooks::TargetOps ops =
      hooks::PluginTarget<hooks::InstallCline, hooks::UninstallCline, hooks::ClineHookStatus>();
  return ops;
}

}  // namespace wispen::runtimes::cline::install
