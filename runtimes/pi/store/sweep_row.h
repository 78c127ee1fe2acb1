// Pi's row of the session sweep, which its flavours (Oh My Pi, Senpi) reuse:
// their session files are Pi's, kept in a folder of their own.
#pragma once

#include <string>

#include "internal/sessionsweep/sweep_row.h"
#include "lib/errors/errors.h"
#include "runtimes/catalog/catalog.h"

namespace wispen::sessionsweep {

// The runner of Pi's collector for `r`, Pi itself or a flavour, over the
// folder `sessions_dir` gives (null: Pi's own). Its cursor file is
// pisession::DefaultStatePathOf(r) in user mode and r's system_state_file
// beside the system runtime log; a flavour's events carry its harness. A
// flavour's folder that is Pi's own is left to Pi's runner, so that no
// session is recorded under two runtimes. A flavour's `sync` names Pi's
// command over its folder.
Runner PiStoreRunner(runtimes::catalog::Runtime r, std::string name, std::string sync,
                     Result<std::string> (*sessions_dir)());

}  // namespace wispen::sessionsweep
