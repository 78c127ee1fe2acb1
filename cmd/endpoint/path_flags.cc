#include "cmd/endpoint/path_flags.h"

#include "cmd/endpoint/flags.h"

namespace wispen::cmd {

void addEndpointPathFlags(cli::Command& c) { registerEndpointModeFlags(c); }

}  // namespace wispen::cmd
