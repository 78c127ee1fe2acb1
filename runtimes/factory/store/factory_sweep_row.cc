// Factory Droid's row of the session sweep (internal/sessionsweep/sweep_row.h).
#include "internal/sessionsweep/sweep_row.h"
#include "runtimes/factory/store/collect.h"

namespace wispen::sessionsweep {

namespace {

// The cursor file `endpoint factory sync` resolves for an empty --state in
// the mode.
std::string FactorySweepStatePath(bool user_mode) {
  return factorysession::ResolveStatePath("", user_mode);
}

Runner FactorySweepRunner(runtimes::catalog::Runtime, std::string name, std::string sync) {
  return CollectorRunner<factorysession::CollectOptions, factorysession::Summary>(
      std::move(name), std::move(sync), false, FactorySweepStatePath, factorysession::CollectOnce);
}

}  // namespace

constinit const SweepRow sweep_rows::kFactory{.runner = FactorySweepRunner};

}  // namespace wispen::sessionsweep
