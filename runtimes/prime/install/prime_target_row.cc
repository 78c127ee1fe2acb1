#include "internal/endpoint/hooks/target_row.h"
#include "runtimes/prime/install/prime.h"

namespace wispen::runtimes::prime::install {

namespace hooks = endpoint::hooks;

constexpr hooks::TargetOps kPrimeAgentTarget =
    hooks::HookFileTarget<catalog::Runtime::kPrimeAgent, hooks::InstallPrime, hooks::UninstallPrime,
                          hooks::PrimeHookStatus>();

}  // namespace wispen::runtimes::prime::install

namespace wispen::endpoint::hooks {

constinit const TargetOps target_rows::kPrimeAgent = runtimes::prime::install::kPrimeAgentTarget;

}  // namespace wispen::endpoint::hooks
