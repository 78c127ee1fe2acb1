// Muse Code's row of hand-over (internal/handoff/handoff_row.h).
#include "internal/handoff/handoff_row.h"

namespace wispen::handoff {

namespace {

using Args = std::vector<std::string>;

Args MuseNewArgs(const std::string& prompt) {
  return Args{"--approval-mode", "on-request", prompt};
}

}  // namespace

constinit const HandoffRow handoff_rows::kMuseCode{.new_args = MuseNewArgs};

}  // namespace wispen::handoff
