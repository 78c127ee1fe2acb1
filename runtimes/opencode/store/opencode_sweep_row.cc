// OpenCode's row of the session sweep (internal/sessionsweep/sweep_row.h).
#include "runtimes/opencode/store/collect.h"
#include "runtimes/opencode/store/sweep_row.h"

namespace wispen::sessionsweep {

namespace catalog = runtimes::catalog;

Runner OpenCodeStoreRunner(catalog::Runtime r, std::string name, std::string sync) {
  auto state = [r](bool user_mode) {
    return StateFileOf(r, user_mode,
                       opencodesession::DefaultStatePathFor(std::string(catalog::Harness(r))));
  };
  std::function<void(opencodesession::CollectOptions&, const BackfillRun&)> harness;
  if (catalog::Describe(r).flavour_of != r) {
    harness = [r](opencodesession::CollectOptions& o, const BackfillRun&) {
      o.Harness = std::string(catalog::Harness(r));
    };
  }
  return CollectorRunner<opencodesession::CollectOptions, opencodesession::Summary>(
      std::move(name), std::move(sync), true, state, opencodesession::CollectOnce, harness);
}

constinit const SweepRow sweep_rows::kOpenCode{.runner = OpenCodeStoreRunner};

}  // namespace wispen::sessionsweep
