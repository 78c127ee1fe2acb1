// The endpoint path flags that the forwarding and proxy commands share.
#pragma once

#include "lib/cli/cli.h"

namespace wispen::cmd {

// Registers --user (default true, "Use per-user endpoint paths"), --system
// ("Use system endpoint paths and the system collector service") and
// --log-path ("Runtime JSONL log path") on `c`, bound to the process-wide
// values every endpoint command with these flags shares (the mode flags of
// cmd/endpoint/flags.h).
void addEndpointPathFlags(cli::Command& c);

}  // namespace wispen::cmd
