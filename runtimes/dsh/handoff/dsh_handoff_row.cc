// DeepSeek Harness's row of hand-over (internal/handoff/handoff_row.h): hand-over
// lists it, and neither reopens nor starts it.
#include "internal/handoff/handoff_row.h"

namespace wispen::handoff {

constinit const HandoffRow handoff_rows::kDeepSeekHarness{};

}  // namespace wispen::handoff
