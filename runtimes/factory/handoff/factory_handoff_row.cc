// Factory Droid's row of hand-over (internal/handoff/handoff_row.h).
#include "internal/handoff/handoff_row.h"

namespace wispen::handoff {

namespace {

using Args = std::vector<std::string>;

std::optional<Args> FactoryResumeArgs(const Session& s) { return Args{"--resume", s.ID}; }

Args FactoryNewArgs(const std::string& prompt) { return Args{prompt}; }

}  // namespace

constinit const HandoffRow handoff_rows::kFactory{.resume_args = FactoryResumeArgs,
                                                  .new_args = FactoryNewArgs};

}  // namespace wispen::handoff
