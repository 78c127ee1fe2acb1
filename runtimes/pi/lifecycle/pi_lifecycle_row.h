// Pi's row of the endpoint install (internal/endpoint/lifecycle/
// lifecycle_row.h), which its flavours share: its telemetry comes from its
// hooks, which endpoint install does not write.
#pragma once

#include "internal/endpoint/lifecycle/lifecycle_row.h"

namespace wispen::runtimes::pi::lifecycle {

inline constexpr endpoint::lifecycle::LifecycleRow kPiLifecycleRow{.hooks_only = true};

}  // namespace wispen::runtimes::pi::lifecycle
