// Where a session collector's cursor file lives in each mode, shared by the
// runtimes' `wispen endpoint NAME sync|status` commands and resolved the
// same way by the all-runtime sweep.
#pragma once

#include <string>

namespace wispen::cmd {

// A collector's state file: a non-blank `state` as given (untrimmed); in
// user mode `fallback()`; in system mode `file` beside the system runtime
// log, or `fallback()` where that log's folder is empty or ".".
std::string resolveCollectorStatePath(const std::string& state, bool user_mode,
                                      const std::string& file, std::string (*fallback)());

}  // namespace wispen::cmd
