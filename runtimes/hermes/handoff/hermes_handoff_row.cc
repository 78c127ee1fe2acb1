// Hermes Agent's row of hand-over (internal/handoff/handoff_row.h).
#include "internal/handoff/handoff_row.h"
#include "runtimes/hermes/handoff/hermes_source.h"

namespace wispen::handoff {

namespace {

using Args = std::vector<std::string>;

std::optional<Args> HermesResumeArgs(const Session& s) {
  if (s.Subagent) return std::nullopt;
  return Args{"--resume", s.ID};
}

std::shared_ptr<const Source> HermesSource(const std::string& dir) {
  return std::make_shared<const hermesSource>(dir);
}

}  // namespace

constinit const HandoffRow handoff_rows::kHermes{.resume_args = HermesResumeArgs,
                                                 .new_source = HermesSource};

}  // namespace wispen::handoff
