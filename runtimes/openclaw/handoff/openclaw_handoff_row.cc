// OpenClaw Gateway's row of hand-over (internal/handoff/handoff_row.h).
#include "internal/handoff/handoff_row.h"
#include "internal/handoff/session.h"

namespace wispen::handoff {

namespace {

using Args = std::vector<std::string>;

std::optional<Args> OpenclawResumeArgs(const Session& s) {
  if (s.Key.empty()) return std::nullopt;
  return Args{"tui", "--session", s.Key};
}

Args OpenclawNewArgs(const std::string& prompt) {
  return Args{"tui", "--session", newHandoffSessionKey(prompt), "--message", prompt};
}

}  // namespace

constinit const HandoffRow handoff_rows::kOpenClaw{.resume_args = OpenclawResumeArgs,
                                                   .new_args = OpenclawNewArgs};

}  // namespace wispen::handoff
