// OpenCode's row of the endpoint install (internal/endpoint/lifecycle/
// lifecycle_row.h), which its flavours share: its telemetry comes from its
// hooks, which endpoint install does not write.
#pragma once

#include "internal/endpoint/lifecycle/lifecycle_row.h"

namespace wispen::runtimes::opencode::lifecycle {

inline constexpr endpoint::lifecycle::LifecycleRow kOpenCodeLifecycleRow{.hooks_only = true};

}  // namespace wispen::runtimes::opencode::lifecycle
