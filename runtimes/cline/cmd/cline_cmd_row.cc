// Cline's row of the command tree (cmd/runtime_commands.h).
#include "cmd/commands.h"
#include "cmd/runtime_commands.h"

namespace wispen::cmd {

constinit const RuntimeCommands command_rows::kCline{.endpoint_group = NewEndpointClineCommand};

}  // namespace wispen::cmd
