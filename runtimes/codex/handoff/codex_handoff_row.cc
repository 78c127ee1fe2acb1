// Codex CLI's row of hand-over (internal/handoff/handoff_row.h).
#include "internal/handoff/handoff_row.h"
#include "runtimes/codex/handoff/codex_source.h"

namespace wispen::handoff {

namespace {

using Args = std::vector<std::string>;

std::optional<Args> CodexResumeArgs(const Session& s) { return Args{"resume", s.ID}; }

Args CodexNewArgs(const std::string& prompt) { return Args{prompt}; }

std::shared_ptr<const Source> CodexSource(const std::string& dir) {
  return std::make_shared<const codexSource>(dir);
}

}  // namespace

constinit const HandoffRow handoff_rows::kCodexCli{
    .resume_args = CodexResumeArgs, .new_args = CodexNewArgs, .new_source = CodexSource};

}  // namespace wispen::handoff
