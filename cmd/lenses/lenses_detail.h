// What the lenses command files share: the endpoint mode flags, the lens
// file read, and the data and preview commands (preview.cc).
#pragma once

#include <filesystem>
#include <string>

#include "lib/cli/cli.h"
#include "lib/errors/errors.h"

namespace wispen::cmd::lensescmd {

// User mode when --user is set and --system is not: --system wins.
bool lensUserMode(const cli::Command& c);
void addModeFlags(cli::Command& c);
Status readLensFile(const std::filesystem::path& path, std::string& bytes);
// Adds `data` and `preview` to the lenses group.
void addLensDataCommands(cli::Command& group);

}  // namespace wispen::cmd::lensescmd
