// Kilo Code's row of the command tree (cmd/runtime_commands.h).
#include "cmd/commands.h"
#include "cmd/runtime_commands.h"

namespace wispen::cmd {

constinit const RuntimeCommands command_rows::kKiloCode{.endpoint_group = NewEndpointKiloCommand};

}  // namespace wispen::cmd
