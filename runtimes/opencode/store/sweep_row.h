// OpenCode's row of the session sweep, which its flavours (Kilo Code) reuse:
// their sessions are in the store OpenCode's collector reads.
#pragma once

#include <functional>
#include <string>

#include "internal/sessionsweep/sweep_row.h"
#include "runtimes/catalog/catalog.h"

namespace wispen::sessionsweep {

// The runner of OpenCode's store for `r`, OpenCode itself or a flavour: its
// cursor file is resolved as `endpoint NAME sync` does, with the user default
// named by r's harness, and a flavour's pass writes its events under its own
// harness.
Runner OpenCodeStoreRunner(runtimes::catalog::Runtime r, std::string name, std::string sync);

}  // namespace wispen::sessionsweep
