// Kilo Code's row of hand-over (internal/handoff/handoff_row.h): OpenCode's,
// whose sessions and arguments it shares.
#include "internal/handoff/handoff_row.h"
#include "runtimes/opencode/handoff/handoff_row.h"

namespace wispen::handoff {

constinit const HandoffRow handoff_rows::kKiloCode = kOpenCodeHandoffRow;

}  // namespace wispen::handoff
