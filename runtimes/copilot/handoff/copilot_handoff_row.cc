// GitHub Copilot CLI's row of hand-over (internal/handoff/handoff_row.h).
#include "internal/handoff/handoff_row.h"

namespace wispen::handoff {

namespace {

using Args = std::vector<std::string>;

std::optional<Args> CopilotResumeArgs(const Session& s) { return Args{"--resume=" + s.ID}; }

Args CopilotNewArgs(const std::string& prompt) { return Args{"-i", prompt}; }

}  // namespace

constinit const HandoffRow handoff_rows::kCopilotCli{.resume_args = CopilotResumeArgs,
                                                     .new_args = CopilotNewArgs};

}  // namespace wispen::handoff
