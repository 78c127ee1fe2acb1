// Oh My Pi's row of hand-over (internal/handoff/handoff_row.h).
#include "internal/handoff/handoff_row.h"

namespace wispen::handoff {

namespace {

using Args = std::vector<std::string>;

Args OmpNewArgs(const std::string& prompt) { return Args{"--approval-mode=always-ask", prompt}; }

}  // namespace

constinit const HandoffRow handoff_rows::kOhMyPi{.new_args = OmpNewArgs};

}  // namespace wispen::handoff
