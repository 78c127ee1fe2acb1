// Usage examples for the commands a new user meets first, kept in one table
// and attached once the command tree is built.
#pragma once

#include "lib/cli/cli.h"

namespace wispen::cmd {

// Sets the example of each listed command that exists in `root`'s tree and
// has none of its own.
void AddHelpExamples(cli::Command& root);

}  // namespace wispen::cmd
