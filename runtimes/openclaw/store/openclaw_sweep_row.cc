// OpenClaw's row of the session sweep (internal/sessionsweep/sweep_row.h).
#include "internal/sessionsweep/sweep_row.h"
#include "runtimes/openclaw/store/collect.h"

namespace wispen::sessionsweep {

namespace {

Runner OpenclawSweepRunner(runtimes::catalog::Runtime, std::string name, std::string sync) {
  return CollectorRunner<openclawsession::CollectOptions, openclawsession::Summary>(
      std::move(name), std::move(sync), false,
      UserOrSystemState(openclawsession::DefaultStatePath, openclawsession::SystemStatePath),
      openclawsession::CollectOnce);
}

}  // namespace

constinit const SweepRow sweep_rows::kOpenClaw{.runner = OpenclawSweepRunner};

}  // namespace wispen::sessionsweep
