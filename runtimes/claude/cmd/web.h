// `wispen cloud claude-web print-hooks|print-setup`: the project hook
// settings Claude Code on the web reads from the repository it clones, and
// the environment setup script that installs Wispen there and writes them.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "lib/cli/cli.h"
#include "lib/errors/errors.h"

namespace wispen::cmd {

// The group, named by the descriptor's cloud_command.
std::unique_ptr<cli::Command> NewClaudeWebCommand();

// The setup script for a release tag: it downloads the release, checks it
// against the signed checksums with the pinned release keys before unpacking
// it, and writes the hook settings into the repository's local settings.
Result<std::string> RenderClaudeWebSetup(std::string_view tag);

}  // namespace wispen::cmd
