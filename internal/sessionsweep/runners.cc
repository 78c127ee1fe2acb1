// The runtime table of the all-runtime sweep: one row per runtime, in the
// order the sweep reads them. Adding a runtime is adding its row here (and
// its collector package to this folder's DEPS).
#include "internal/claudesession/collect.h"
#include "internal/sessionsweep/sessionsweep.h"

namespace wispen::sessionsweep {

namespace {

std::string ClaudeStatePath(bool user_mode) {
  return user_mode ? claudesession::DefaultStatePath() : claudesession::SystemStatePath();
}

}  // namespace

std::vector<Runner> DefaultEndpointBackfillRunners() {
  return {
      CollectorRunner<claudesession::CollectOptions, claudesession::Summary>(
          "Claude Code", "wispen endpoint claude sync", false, ClaudeStatePath,
          claudesession::CollectOnce),
  };
}

}  // namespace wispen::sessionsweep
