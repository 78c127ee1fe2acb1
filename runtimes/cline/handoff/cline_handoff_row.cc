// Cline's row of hand-over (internal/handoff/handoff_row.h).
#include "internal/handoff/handoff_row.h"
#include "runtimes/cline/handoff/cline_source.h"

namespace wispen::handoff {

namespace {

using Args = std::vector<std::string>;

std::optional<Args> ClineResumeArgs(const Session& s) {
  if (s.Store != "messages" || s.Subagent) return std::nullopt;
  return Args{"--tui", "--auto-approve", "false", "--id", s.ID};
}

Args ClineNewArgs(const std::string& prompt) {
  return Args{"--tui", "--auto-approve", "false", prompt};
}

std::shared_ptr<const Source> ClineSource(const std::string& dir) {
  return std::make_shared<const clineSource>(dir);
}

}  // namespace

constinit const HandoffRow handoff_rows::kCline{
    .resume_args = ClineResumeArgs, .new_args = ClineNewArgs, .new_source = ClineSource};

}  // namespace wispen::handoff
