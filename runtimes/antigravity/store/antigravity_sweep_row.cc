// Antigravity's row of the session sweep (internal/sessionsweep/sweep_row.h).
#include "internal/sessionsweep/sweep_row.h"
#include "runtimes/antigravity/store/collect.h"

namespace wispen::sessionsweep {

namespace {

Runner AntigravitySweepRunner(runtimes::catalog::Runtime r, std::string name, std::string sync) {
  return CollectorRunner<antigravitysession::CollectOptions, antigravitysession::SummaryResult>(
      std::move(name), std::move(sync), true,
      UserOrSystemState(antigravitysession::DefaultStatePath, antigravitysession::SystemStatePath),
      antigravitysession::CollectOnce, LiveCoverageOf<antigravitysession::CollectOptions>(r));
}

}  // namespace

constinit const SweepRow sweep_rows::kAntigravity{.runner = AntigravitySweepRunner};

}  // namespace wispen::sessionsweep
