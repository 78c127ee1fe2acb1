// GitHub Copilot CLI's row of the session sweep (internal/sessionsweep/sweep_row.h).
#include "internal/sessionsweep/sweep_row.h"
#include "runtimes/copilot/store/collect.h"

namespace wispen::sessionsweep {

namespace {

Runner CopilotSweepRunner(runtimes::catalog::Runtime r, std::string name, std::string sync) {
  return CollectorRunner<copilotsession::CollectOptions, copilotsession::Summary>(
      std::move(name), std::move(sync), false, StateBesideLog(r, copilotsession::DefaultStatePath),
      copilotsession::CollectOnce);
}

}  // namespace

constinit const SweepRow sweep_rows::kCopilotCli{.runner = CopilotSweepRunner};

}  // namespace wispen::sessionsweep
