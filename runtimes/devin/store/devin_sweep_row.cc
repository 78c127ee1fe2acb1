// Devin CLI's row of the session sweep (internal/sessionsweep/sweep_row.h).
#include "internal/sessionsweep/sweep_row.h"
#include "runtimes/devin/store/collect.h"

namespace wispen::sessionsweep {

namespace {

Runner DevinSweepRunner(runtimes::catalog::Runtime r, std::string name, std::string sync) {
  return CollectorRunner<devinsession::CollectOptions, devinsession::Summary>(
      std::move(name), std::move(sync), true, StateBesideLog(r, devinsession::DefaultStatePath),
      devinsession::CollectOnce, LiveCoverageOf<devinsession::CollectOptions>(r));
}

}  // namespace

constinit const SweepRow sweep_rows::kDevinCli{.runner = DevinSweepRunner};

}  // namespace wispen::sessionsweep
