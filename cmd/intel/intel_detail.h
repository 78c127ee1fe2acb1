// What intel.cc and check.cc share.
#pragma once

#include <string>
#include <vector>

#include "lib/cli/cli.h"
#include "lib/errors/errors.h"

namespace wispen::cmd::intelcmd {

// --json given.
bool jsonFlag(const cli::Command& c);
Status runIntelCheck(cli::Command& c, const std::vector<std::string>& args);

}  // namespace wispen::cmd::intelcmd
