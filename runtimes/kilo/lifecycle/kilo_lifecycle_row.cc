// Kilo Code's row of the endpoint install: its base's (opencode_lifecycle_row.h).
#include "runtimes/opencode/lifecycle/opencode_lifecycle_row.h"

namespace wispen::endpoint::lifecycle {

constinit const LifecycleRow lifecycle_rows::kKiloCode = runtimes::opencode::lifecycle::kOpenCodeLifecycleRow;

}  // namespace wispen::endpoint::lifecycle
