// Kilo Code's row of the session sweep: OpenCode's, over the store they
// share (internal/sessionsweep/sweep_row.h).
#include "internal/sessionsweep/sweep_row.h"
#include "runtimes/opencode/store/sweep_row.h"

namespace wispen::sessionsweep {

constinit const SweepRow sweep_rows::kKiloCode{.runner = OpenCodeStoreRunner};

}  // namespace wispen::sessionsweep
