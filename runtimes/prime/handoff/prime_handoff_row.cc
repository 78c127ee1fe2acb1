// Prime Agent's row of hand-over (internal/handoff/handoff_row.h).
#include "internal/handoff/handoff_row.h"

namespace wispen::handoff {

namespace {

using Args = std::vector<std::string>;

std::optional<Args> PrimeResumeArgs(const Session& s) {
  if (s.Subagent) return std::nullopt;
  return Args{"--resume", s.SourcePath};
}

Args PrimeNewArgs(const std::string& prompt) { return Args{"--", prompt}; }

}  // namespace

constinit const HandoffRow handoff_rows::kPrimeAgent{.resume_args = PrimeResumeArgs,
                                                     .new_args = PrimeNewArgs};

}  // namespace wispen::handoff
