// Codex CLI's row of the session sweep (internal/sessionsweep/sweep_row.h).
#include "internal/sessionsweep/sweep_row.h"
#include "runtimes/codex/store/collect.h"

namespace wispen::sessionsweep {

namespace {

Runner CodexSweepRunner(runtimes::catalog::Runtime, std::string name, std::string sync) {
  return CollectorRunner<codexsession::CollectOptions, codexsession::Summary>(
      std::move(name), std::move(sync), false,
      UserOrSystemState(codexsession::DefaultStatePath, codexsession::SystemStatePath),
      codexsession::CollectOnce);
}

}  // namespace

constinit const SweepRow sweep_rows::kCodexCli{.runner = CodexSweepRunner};

}  // namespace wispen::sessionsweep
