// Zed's row of the session sweep (internal/sessionsweep/sweep_row.h).
#include "internal/sessionsweep/sweep_row.h"
#include "runtimes/zed/store/collect.h"

namespace wispen::sessionsweep {

namespace {

Runner ZedSweepRunner(runtimes::catalog::Runtime, std::string name, std::string sync) {
  return CollectorRunner<zedsession::CollectOptions, zedsession::SummaryResult>(
      std::move(name), std::move(sync), true,
      UserOrSystemState(zedsession::DefaultStatePath, zedsession::SystemStatePath),
      zedsession::CollectOnce);
}

}  // namespace

constinit const SweepRow sweep_rows::kZedAgent{.runner = ZedSweepRunner};

}  // namespace wispen::sessionsweep
