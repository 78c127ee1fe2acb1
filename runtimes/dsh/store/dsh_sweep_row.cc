// DeepSeek Harness's row of the session sweep (internal/sessionsweep/sweep_row.h).
#include "internal/sessionsweep/sweep_row.h"
#include "runtimes/dsh/store/collect.h"

namespace wispen::sessionsweep {

namespace {

// The pass also drains its sessions' workspace spools; both count as
// written.
int64_t DshSweepEvents(const dshsession::Summary& s) { return s.events_emitted + s.spool_events; }

Runner DshSweepRunner(runtimes::catalog::Runtime r, std::string name, std::string sync) {
  return CollectorRunner<dshsession::CollectOptions, dshsession::Summary>(
      std::move(name), std::move(sync), false, StateBesideLog(r, dshsession::DefaultStatePath),
      dshsession::CollectOnce, nullptr, DshSweepEvents);
}

}  // namespace

constinit const SweepRow sweep_rows::kDeepSeekHarness{.runner = DshSweepRunner};

}  // namespace wispen::sessionsweep
