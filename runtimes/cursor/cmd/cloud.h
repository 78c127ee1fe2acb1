// `wispen cloud cursor print-hooks|print-setup`: the project hooks file
// Cursor's cloud agents read from the repository, and the environment
// install script that installs Wispen there and writes that file.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "lib/cli/cli.h"
#include "lib/errors/errors.h"

namespace wispen::cmd {

// The group, named by the descriptor's cloud_command.
std::unique_ptr<cli::Command> NewCursorCloudCommand();

// The install script for a release tag: it downloads the release, checks it
// against the signed checksums with the pinned release keys before
// unpacking it, and writes the hooks file into the repository unless the
// repository commits one of its own. With `safe_hooks` the shell and edit
// hooks are left out.
Result<std::string> RenderCursorCloudSetup(std::string_view tag, bool safe_hooks);

}  // namespace wispen::cmd
