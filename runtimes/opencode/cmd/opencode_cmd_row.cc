// OpenCode's row of the command tree (cmd/runtime_commands.h).
#include "cmd/commands.h"
#include "cmd/runtime_commands.h"

namespace wispen::cmd {

constinit const RuntimeCommands command_rows::kOpenCode{.endpoint_group =
                                                            NewEndpointOpenCodeCommand};

}  // namespace wispen::cmd
