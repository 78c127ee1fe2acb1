// fx's row of the command tree (cmd/runtime_commands.h).
#include "cmd/commands.h"
#include "cmd/runtime_commands.h"

namespace wispen::cmd {

constinit const RuntimeCommands command_rows::kFx{.endpoint_group = NewEndpointFxCommand};

}  // namespace wispen::cmd
