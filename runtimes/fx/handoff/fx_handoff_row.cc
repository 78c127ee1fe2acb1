// fx (Vercel Labs)'s row of hand-over (internal/handoff/handoff_row.h).
#include "internal/handoff/handoff_row.h"

namespace wispen::handoff {

namespace {

using Args = std::vector<std::string>;

std::optional<Args> FxResumeArgs(const Session& s) { return Args{"--resume", s.ID}; }

}  // namespace

constinit const HandoffRow handoff_rows::kFx{.resume_args = FxResumeArgs, .directory_bound = true};

}  // namespace wispen::handoff
