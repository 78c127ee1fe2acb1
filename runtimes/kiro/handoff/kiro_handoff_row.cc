// Kiro's row of hand-over (internal/handoff/handoff_row.h).
#include "internal/handoff/handoff_row.h"

namespace wispen::handoff {

namespace {

using Args = std::vector<std::string>;

Args KiroNewArgs(const std::string& prompt) { return Args{"chat", prompt}; }

}  // namespace

constinit const HandoffRow handoff_rows::kKiro{.new_args = KiroNewArgs};

}  // namespace wispen::handoff
