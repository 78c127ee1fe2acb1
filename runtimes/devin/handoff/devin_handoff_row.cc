// Devin CLI's row of hand-over (internal/handoff/handoff_row.h).
#include "internal/handoff/handoff_row.h"

namespace wispen::handoff {

namespace {

using Args = std::vector<std::string>;

Args DevinNewArgs(const std::string& prompt) {
  return Args{"--permission-mode", "auto", "--", prompt};
}

}  // namespace

constinit const HandoffRow handoff_rows::kDevinCli{.new_args = DevinNewArgs};

}  // namespace wispen::handoff
