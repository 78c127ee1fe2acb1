// The Cursor collector's subcommand of the developer tool wispen-devkit
// (tools/devkit), built into that tool only.
#pragma once

#include <iosfwd>
#include <span>
#include <string>

#include "lib/errors/errors.h"

namespace wispen::cmd {

// Runs `wispen-devkit cursor ARGS...` (`args`: the words after the name):
// `sync` runs one collection pass (the events with --print, else the
// summary as one compact JSON line), `list` prints the listed traces one a
// line, `email` the cached account e-mail; a usage error otherwise.
Status RunDevkitCursor(std::span<const std::string> args, std::istream& in, std::ostream& out);

}  // namespace wispen::cmd
