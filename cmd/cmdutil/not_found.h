// The errors of a command whose input names something that is not there: a
// runtime log path that does not exist, an unknown session or id. They end
// the process with their own status, so a script tells a wrong name from a
// failure (status 1, which is also what a scan's --fail-on gives).
#pragma once

#include <string>
#include <string_view>

#include "lib/errors/errors.h"

namespace wispen::cmd {

// The exit status of an error made by NotFound.
inline constexpr int kExitNotFound = 2;

// `err`, unchanged in text, ending the process with kExitNotFound.
Error NotFound(Error err);

// For a log named on the command line (`requested` is the --log-path value
// as given; blank means none was named, and nothing is checked): when
// neither `log_path` nor its first archive exists, the error "runtime log
// PATH does not exist" with kExitNotFound. A path that exists but cannot be
// read is left to the reader, which says why.
Status RequireNamedLog(std::string_view requested, const std::string& log_path);

}  // namespace wispen::cmd
