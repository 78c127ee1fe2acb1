// Antigravity CLI's row of hand-over (internal/handoff/handoff_row.h).
#include "internal/handoff/handoff_row.h"

namespace wispen::handoff {

namespace {

using Args = std::vector<std::string>;

Args AntigravityNewArgs(const std::string& prompt) { return Args{"--prompt-interactive", prompt}; }

}  // namespace

constinit const HandoffRow handoff_rows::kAntigravity{.new_args = AntigravityNewArgs};

}  // namespace wispen::handoff
