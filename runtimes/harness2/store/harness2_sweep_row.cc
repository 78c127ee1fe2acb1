// Harness2's row of the session sweep (internal/sessionsweep/sweep_row.h).
#include "internal/sessionsweep/sweep_row.h"
#include "runtimes/harness2/store/collect.h"

namespace wispen::sessionsweep {

namespace {

std::string Harness2SweepStatePath(bool user_mode) {
  return harness2session::ResolveStatePath("", user_mode);
}

// A system sweep also reads the runs directories the console user named in
// user mode (the sweep runs with that user's home).
void Harness2SweepExtraRoots(harness2session::CollectOptions& o, const BackfillRun& run) {
  if (!run.UserMode) {
    o.ExtraRoots = harness2session::UserRememberedRoots(harness2session::DefaultStatePath());
  }
}

Runner Harness2SweepRunner(runtimes::catalog::Runtime, std::string name, std::string sync) {
  return CollectorRunner<harness2session::CollectOptions, harness2session::Summary>(
      std::move(name), std::move(sync), false, Harness2SweepStatePath, harness2session::CollectOnce,
      Harness2SweepExtraRoots);
}

}  // namespace

constinit const SweepRow sweep_rows::kHarness2{.runner = Harness2SweepRunner};

}  // namespace wispen::sessionsweep
