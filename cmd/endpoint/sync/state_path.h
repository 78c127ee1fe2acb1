// Where a session collector's cursor file lives in each mode, shared by the
// runtimes' `wispen endpoint NAME sync|status` commands and resolved the
// same way by the all-runtime sweep.
#pragma once

#include <string>

#include "runtimes/catalog/catalog.h"

namespace wispen::cmd {

// A collector's state file: a non-blank `state` as given (untrimmed); in
// user mode `fallback()`; in system mode `file` beside the system runtime
// log, or `fallback()` where that log's folder is empty or ".".
std::string resolveCollectorStatePath(const std::string& state, bool user_mode,
                                      const std::string& file, std::string (*fallback)());

// The same with `file` the system state file that `runtime`'s descriptor
// names.
std::string resolveDescribedStatePath(const std::string& state, bool user_mode,
                                      runtimes::catalog::Runtime runtime,
                                      std::string (*fallback)());

// A collector's state file that its store names in each mode: `state` when
// non-empty (untrimmed), else `user()` in user mode and `system()` in system
// mode.
std::string resolveModeStatePath(const std::string& state, bool user_mode, std::string (*user)(),
                                 std::string (*system)());

}  // namespace wispen::cmd
