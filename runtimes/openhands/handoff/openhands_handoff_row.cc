// OpenHands's row of hand-over (internal/handoff/handoff_row.h).
#include "internal/handoff/handoff_row.h"

namespace wispen::handoff {

namespace {

using Args = std::vector<std::string>;

Args OpenhandsNewArgs(const std::string& prompt) { return Args{"--task", prompt}; }

}  // namespace

constinit const HandoffRow handoff_rows::kOpenHands{.new_args = OpenhandsNewArgs};

}  // namespace wispen::handoff
