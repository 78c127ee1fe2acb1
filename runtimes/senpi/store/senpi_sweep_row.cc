// Senpi's row of the session sweep: Pi's collector over Senpi's own sessions
// folder, its events labelled as Senpi's (internal/sessionsweep/sweep_row.h).
#include "runtimes/pi/store/sweep_row.h"
#include "runtimes/senpi/store/sessions.h"

namespace wispen::sessionsweep {

namespace {

Runner SenpiSweepRunner(runtimes::catalog::Runtime r, std::string name, std::string sync) {
  return PiStoreRunner(r, std::move(name), std::move(sync), senpisession::SessionsDir);
}

}  // namespace

constinit const SweepRow sweep_rows::kSenpi{.runner = SenpiSweepRunner,
                                            .flavour_store_dir = senpisession::SessionsDir};

}  // namespace wispen::sessionsweep
