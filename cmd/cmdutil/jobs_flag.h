// The --jobs flag of the commands that read the whole runtime log: how many
// threads decode it.
#pragma once

#include <string_view>

#include "lib/cli/cli.h"
#include "lib/errors/errors.h"

namespace wispen::cmd {

// Declares --jobs on `flags`, with `usage` as its help text when given
// (a command that reads 0 otherwise says so).
void AddJobsFlag(cli::FlagSet& flags, std::string_view usage = {});

// Applies --jobs to the log reader of this process: 0 (the default) reads on
// every core the process may run on; a negative count is an error.
Status ApplyJobsFlag(const cli::Command& cmd);

}  // namespace wispen::cmd
