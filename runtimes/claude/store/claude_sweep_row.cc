// Claude Code's row of the session sweep (internal/sessionsweep/sweep_row.h).
#include "internal/sessionsweep/sweep_row.h"
#include "runtimes/claude/store/collect.h"

namespace wispen::sessionsweep {

namespace {

Runner ClaudeSweepRunner(runtimes::catalog::Runtime, std::string name, std::string sync) {
  return CollectorRunner<claudesession::CollectOptions, claudesession::Summary>(
      std::move(name), std::move(sync), false,
      UserOrSystemState(claudesession::DefaultStatePath, claudesession::SystemStatePath),
      claudesession::CollectOnce);
}

}  // namespace

constinit const SweepRow sweep_rows::kClaudeCode{.runner = ClaudeSweepRunner};

}  // namespace wispen::sessionsweep
