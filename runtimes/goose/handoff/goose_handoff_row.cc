// goose's row of hand-over (internal/handoff/handoff_row.h).
#include "internal/handoff/handoff_row.h"

namespace wispen::handoff {

namespace {

using Args = std::vector<std::string>;

Args GooseNewArgs(const std::string& prompt) {
  return Args{"run", "--interactive", "--text", prompt};
}

}  // namespace

constinit const HandoffRow handoff_rows::kGoose{.new_args = GooseNewArgs};

}  // namespace wispen::handoff
