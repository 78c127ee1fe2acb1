// Pi's row of the session sweep (internal/sessionsweep/sweep_row.h).
#include "internal/sessionsweep/sweep_row.h"
#include "runtimes/pi/store/collect.h"

namespace wispen::sessionsweep {

namespace {

Runner PiSweepRunner(runtimes::catalog::Runtime r, std::string name, std::string sync) {
  return CollectorRunner<pisession::CollectOptions, pisession::Summary>(
      std::move(name), std::move(sync), false, StateBesideLog(r, pisession::DefaultStatePath),
      pisession::CollectOnce);
}

}  // namespace

constinit const SweepRow sweep_rows::kPi{.runner = PiSweepRunner};

}  // namespace wispen::sessionsweep
