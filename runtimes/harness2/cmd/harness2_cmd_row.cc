// Harness2's row of the command tree (cmd/runtime_commands.h).
#include "cmd/commands.h"
#include "cmd/runtime_commands.h"

namespace wispen::cmd {

constinit const RuntimeCommands command_rows::kHarness2{.endpoint_group =
                                                            NewEndpointHarness2Command};

}  // namespace wispen::cmd
