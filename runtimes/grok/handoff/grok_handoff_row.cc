// Grok Build's row of hand-over (internal/handoff/handoff_row.h).
#include "internal/handoff/handoff_row.h"

namespace wispen::handoff {

namespace {

using Args = std::vector<std::string>;

std::optional<Args> GrokResumeArgs(const Session& s) {
  if (s.Subagent) return std::nullopt;
  return Args{"--permission-mode", "default", "--resume", s.ID};
}

Args GrokNewArgs(const std::string& prompt) { return Args{"--permission-mode", "default", prompt}; }

}  // namespace

constinit const HandoffRow handoff_rows::kGrokBuild{
    .resume_args = GrokResumeArgs, .new_args = GrokNewArgs, .directory_bound = true};

}  // namespace wispen::handoff
