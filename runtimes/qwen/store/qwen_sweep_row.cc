// Qwen Code's row of the session sweep (internal/sessionsweep/sweep_row.h).
#include "internal/sessionsweep/sweep_row.h"
#include "runtimes/qwen/store/collect.h"

namespace wispen::sessionsweep {

namespace {

Runner QwenSweepRunner(runtimes::catalog::Runtime r, std::string name, std::string sync) {
  return CollectorRunner<qwensession::CollectOptions, qwensession::Summary>(
      std::move(name), std::move(sync), false, StateBesideLog(r, qwensession::DefaultStatePath),
      qwensession::CollectOnce, LiveCoverageOf<qwensession::CollectOptions>(r));
}

}  // namespace

constinit const SweepRow sweep_rows::kQwenCode{.runner = QwenSweepRunner};

}  // namespace wispen::sessionsweep
