// Gemini CLI's row of hand-over (internal/handoff/handoff_row.h).
#include "internal/handoff/handoff_row.h"

namespace wispen::handoff {

namespace {

using Args = std::vector<std::string>;

Args GeminiNewArgs(const std::string& prompt) {
  return Args{"--approval-mode", "default", "--prompt-interactive", prompt};
}

}  // namespace

constinit const HandoffRow handoff_rows::kGeminiCli{.new_args = GeminiNewArgs};

}  // namespace wispen::handoff
