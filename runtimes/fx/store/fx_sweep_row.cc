// Fx's row of the session sweep (internal/sessionsweep/sweep_row.h).
#include "internal/sessionsweep/sweep_row.h"
#include "runtimes/fx/store/collect.h"

namespace wispen::sessionsweep {

namespace {

Runner FxSweepRunner(runtimes::catalog::Runtime r, std::string name, std::string sync) {
  return CollectorRunner<fxsession::CollectOptions, fxsession::Summary>(
      std::move(name), std::move(sync), false, StateBesideLog(r, fxsession::DefaultStatePath),
      fxsession::CollectOnce);
}

}  // namespace

constinit const SweepRow sweep_rows::kFx{.runner = FxSweepRunner};

}  // namespace wispen::sessionsweep
