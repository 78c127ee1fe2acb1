// Cline's row of the session sweep (internal/sessionsweep/sweep_row.h).
#include "internal/sessionsweep/sweep_row.h"
#include "runtimes/cline/store/collect.h"

namespace wispen::sessionsweep {

namespace {

Runner ClineSweepRunner(runtimes::catalog::Runtime, std::string name, std::string sync) {
  return CollectorRunner<clinesession::CollectOptions, clinesession::Summary>(
      std::move(name), std::move(sync), false,
      UserOrSystemState(clinesession::DefaultStatePath, clinesession::SystemStatePath),
      clinesession::CollectOnce);
}

}  // namespace

constinit const SweepRow sweep_rows::kCline{.runner = ClineSweepRunner};

}  // namespace wispen::sessionsweep
