#include "cmd/endpoint_path_flags.h"

#include "cmd/endpoint_flags.h"

namespace wispen::cmd {

void addEndpointPathFlags(cli::Command& c) { registerEndpointModeFlags(c); }

}  // namespace wispen::cmd
