#include "runtimes/prime/install/target.h"

#include "runtimes/prime/install/prime.h"

namespace wispen::runtimes::prime::install {

namespace hooks = endpoint::hooks;

const hooks::TargetOps& Target() {
  static const hooks::TargetOps ops =
      hooks::HookFileTarget<catalog::Runtime::kPrimeAgent, hooks::InstallPrime,
                            hooks::UninstallPrime, hooks::PrimeHookStatus>();
  return ops;
}

}  // namespace wispen::runtimes::prime::install
