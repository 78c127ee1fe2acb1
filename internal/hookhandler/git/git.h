// The current git branch of a folder, read straight from the repository's
// files ("HEAD", a worktree's ".git" pointer) so that no git process is ever
// started on the hook's path. Depends on lib/ layers only.
#pragma once

#include <string>
#include <string_view>

namespace wispen::hookhandler::git {

// The branch checked out in the repository holding `folder` (the current
// folder when empty), or "" for a detached head, a tag or another ref, a
// name with a space or a control character, a name over 255 bytes, no
// repository, or any read error.
std::string CurrentBranch(std::string_view folder);

}  // namespace wispen::hookhandler::git
