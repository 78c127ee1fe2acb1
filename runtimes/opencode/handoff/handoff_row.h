// OpenCode's row of hand-over, which its flavours (Kilo Code) reuse.
#pragma once

#include "internal/handoff/handoff_row.h"

namespace wispen::handoff {

// Its arguments: a session reopened by id, a new one from a first prompt.
std::optional<std::vector<std::string>> OpenCodeResumeArgs(const Session& s);
std::vector<std::string> OpenCodeNewArgs(const std::string& prompt);

inline constexpr HandoffRow kOpenCodeHandoffRow{.resume_args = OpenCodeResumeArgs,
                                                .new_args = OpenCodeNewArgs};

}  // namespace wispen::handoff
