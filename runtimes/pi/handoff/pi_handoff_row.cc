// Pi's row of hand-over (internal/handoff/handoff_row.h).
#include "internal/handoff/handoff_row.h"

namespace wispen::handoff {

namespace {

using Args = std::vector<std::string>;

std::optional<Args> PiResumeArgs(const Session& s) { return Args{"--session", s.SourcePath}; }

Args PiNewArgs(const std::string& prompt) { return Args{"--", prompt}; }

}  // namespace

constinit const HandoffRow handoff_rows::kPi{.resume_args = PiResumeArgs, .new_args = PiNewArgs};

}  // namespace wispen::handoff
