// Cursor's row of the session sweep (internal/sessionsweep/sweep_row.h).
#include "internal/sessionsweep/sweep_row.h"
#include "runtimes/cursor/store/collect.h"

namespace wispen::sessionsweep {

namespace {

Runner CursorSweepRunner(runtimes::catalog::Runtime r, std::string name, std::string sync) {
  return CollectorRunner<cursorsession::CollectOptions, cursorsession::Summary>(
      std::move(name), std::move(sync), true, StateBesideLog(r, cursorsession::DefaultStatePath),
      cursorsession::CollectOnce);
}

}  // namespace

constinit const SweepRow sweep_rows::kCursor{.runner = CursorSweepRunner};

}  // namespace wispen::sessionsweep
