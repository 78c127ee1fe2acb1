// Prime Agent's row of the session sweep (internal/sessionsweep/sweep_row.h).
#include "internal/sessionsweep/sweep_row.h"
#include "runtimes/prime/store/collect.h"

namespace wispen::sessionsweep {

namespace {

// The cursor file `endpoint prime sync` resolves for an empty --state in the
// mode.
std::string PrimeSweepStatePath(bool user_mode) {
  return primesession::ResolveStatePath("", user_mode);
}

Runner PrimeSweepRunner(runtimes::catalog::Runtime, std::string name, std::string sync) {
  return CollectorRunner<primesession::CollectOptions, primesession::Summary>(
      std::move(name), std::move(sync), false, PrimeSweepStatePath, primesession::CollectOnce);
}

}  // namespace

constinit const SweepRow sweep_rows::kPrimeAgent{.runner = PrimeSweepRunner};

}  // namespace wispen::sessionsweep
