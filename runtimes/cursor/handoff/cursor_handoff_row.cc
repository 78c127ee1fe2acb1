// Cursor's row of hand-over (internal/handoff/handoff_row.h).
#include <climits>
#include <cstdlib>

#include "internal/handoff/handoff_row.h"
#include "runtimes/cursor/store/store.h"

namespace wispen::handoff {

namespace {

using Args = std::vector<std::string>;

// A Cursor CLI chat of the agent transcripts, which the CLI can resume.
bool CursorCLIChat(const Session& s) {
  if (s.Store != "agent_transcript" || s.Subagent || s.ID.empty() || s.Directory.empty()) {
    return false;
  }
  char real[PATH_MAX];
  const bool resolved = ::realpath(s.Directory.c_str(), real) != nullptr;
  return cursorsession::HasCLIChat(resolved ? std::string(real) : s.Directory, s.ID);
}

std::optional<Args> CursorResumeArgs(const Session& s) {
  if (!CursorCLIChat(s)) return std::nullopt;
  return Args{"--resume", s.ID};
}

Args CursorNewArgs(const std::string& prompt) { return Args{prompt}; }

}  // namespace

constinit const HandoffRow handoff_rows::kCursor{
    .resume_args = CursorResumeArgs, .new_args = CursorNewArgs, .directory_bound = true};

}  // namespace wispen::handoff
