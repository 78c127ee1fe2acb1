// OpenCode's row of hand-over (internal/handoff/handoff_row.h).
#include "runtimes/opencode/handoff/handoff_row.h"

namespace wispen::handoff {

std::optional<std::vector<std::string>> OpenCodeResumeArgs(const Session& s) {
  return std::vector<std::string>{"--session", s.ID};
}

std::vector<std::string> OpenCodeNewArgs(const std::string& prompt) { return {"--prompt", prompt}; }

constinit const HandoffRow handoff_rows::kOpenCode = kOpenCodeHandoffRow;

}  // namespace wispen::handoff
