// Grok Build's row of the session sweep (internal/sessionsweep/sweep_row.h).
#include "internal/sessionsweep/sweep_row.h"
#include "runtimes/grok/store/collect.h"

namespace wispen::sessionsweep {

namespace {

Runner GrokSweepRunner(runtimes::catalog::Runtime, std::string name, std::string sync) {
  return CollectorRunner<groksession::CollectOptions, groksession::SummaryResult>(
      std::move(name), std::move(sync), true,
      UserOrSystemState(groksession::DefaultStatePath, groksession::SystemStatePath),
      groksession::CollectOnce);
}

}  // namespace

constinit const SweepRow sweep_rows::kGrokBuild{.runner = GrokSweepRunner};

}  // namespace wispen::sessionsweep
