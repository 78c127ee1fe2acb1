// Hermes Agent's row of the session sweep (internal/sessionsweep/sweep_row.h).
#include "internal/sessionsweep/sweep_row.h"
#include "runtimes/hermes/store/collect.h"
#include "runtimes/hermes/store/homes.h"

namespace wispen::sessionsweep {

namespace {

std::string HermesSweepStatePath(bool user_mode) {
  return hermessession::ResolveStatePath("", "", user_mode);
}

// Hermes keeps a current and a legacy cursor file; the run passes the legacy
// one so cursors written under the old name carry over.
void HermesSweepLegacyState(hermessession::CollectOptions& o, const BackfillRun& run) {
  o.LegacyStatePath = hermessession::LegacyStatePath("", "", run.UserMode);
}

std::vector<std::string> HermesSweepStatePaths(bool user_mode) {
  return {hermessession::ResolveStatePath("", "", user_mode),
          hermessession::LegacyStatePath("", "", user_mode)};
}

Runner HermesSweepRunner(runtimes::catalog::Runtime, std::string name, std::string sync) {
  return WithStatePaths(CollectorRunner<hermessession::CollectOptions, hermessession::Summary>(
                            std::move(name), std::move(sync), true, HermesSweepStatePath,
                            hermessession::CollectOnce, HermesSweepLegacyState),
                        HermesSweepStatePaths);
}

}  // namespace

constinit const SweepRow sweep_rows::kHermes{.runner = HermesSweepRunner};

}  // namespace wispen::sessionsweep
