// Qwen Code's row of the endpoint install (internal/endpoint/lifecycle/
// lifecycle_row.h): its telemetry comes from its hooks, which endpoint
// install does not write.
#include "internal/endpoint/lifecycle/lifecycle_row.h"

namespace wispen::endpoint::lifecycle {

constinit const LifecycleRow lifecycle_rows::kQwenCode{.hooks_only = true};

}  // namespace wispen::endpoint::lifecycle
