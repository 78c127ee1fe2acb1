// Warp's row of the session sweep (internal/sessionsweep/sweep_row.h).
#include "internal/sessionsweep/sweep_row.h"
#include "runtimes/warp/store/collect.h"

namespace wispen::sessionsweep {

namespace {

Runner WarpSweepRunner(runtimes::catalog::Runtime r, std::string name, std::string sync) {
  return CollectorRunner<warpsession::CollectOptions, warpsession::Summary>(
      std::move(name), std::move(sync), false, StateBesideLog(r, warpsession::DefaultStatePath),
      warpsession::CollectOnce);
}

}  // namespace

constinit const SweepRow sweep_rows::kWarp{.runner = WarpSweepRunner};

}  // namespace wispen::sessionsweep
