// The --jobs flag of the commands that read the whole runtime log: how many
// threads decode it.
#pragma once

#include "lib/cli/cli.h"
#include "lib/errors/errors.h"

namespace wispen::cmd {

// Declares --jobs on `flags`.
void AddJobsFlag(cli::FlagSet& flags);

// Applies --jobs to the log reader of this process: 0 (the default) reads on
// every core the process may run on; a negative count is an error.
Status ApplyJobsFlag(const cli::Command& cmd);

}  // namespace wispen::cmd
