// Claude Code's row of hand-over (internal/handoff/handoff_row.h).
#include "internal/handoff/handoff_row.h"
#include "runtimes/claude/handoff/claude_source.h"

namespace wispen::handoff {

namespace {

using Args = std::vector<std::string>;

std::optional<Args> ClaudeResumeArgs(const Session& s) {
  if (s.Subagent) return std::nullopt;
  if (s.Store == "recorded") return Args{"--resume", s.SourcePath};
  return Args{"--resume", s.ID};
}

Args ClaudeNewArgs(const std::string& prompt) { return Args{prompt}; }

std::shared_ptr<const Source> ClaudeSource(const std::string& dir) {
  return std::make_shared<const claudeSource>(dir);
}

}  // namespace

constinit const HandoffRow handoff_rows::kClaudeCode{
    .resume_args = ClaudeResumeArgs, .new_args = ClaudeNewArgs, .new_source = ClaudeSource};

}  // namespace wispen::handoff
