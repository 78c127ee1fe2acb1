// Oh My Pi's row of the session sweep: Pi's collector over Oh My Pi's own
// sessions folder, its events labelled as Oh My Pi's
// (internal/sessionsweep/sweep_row.h).
#include "runtimes/omp/store/agentdir.h"
#include "runtimes/pi/store/sweep_row.h"

namespace wispen::sessionsweep {

namespace {

Runner OmpSweepRunner(runtimes::catalog::Runtime r, std::string name, std::string sync) {
  return PiStoreRunner(r, std::move(name), std::move(sync), ompsession::SessionsDir);
}

}  // namespace

constinit const SweepRow sweep_rows::kOhMyPi{.runner = OmpSweepRunner,
                                             .flavour_store_dir = ompsession::SessionsDir};

}  // namespace wispen::sessionsweep
