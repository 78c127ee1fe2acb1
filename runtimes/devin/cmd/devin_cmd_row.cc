// Devin CLI's row of the command tree (cmd/runtime_commands.h).
#include "cmd/commands.h"
#include "cmd/runtime_commands.h"
#include "runtimes/devin/cmd/cloud.h"

namespace wispen::cmd {

constinit const RuntimeCommands command_rows::kDevinCli{.endpoint_group = NewEndpointDevinCommand,
                                                        .cloud_group = NewDevinCloudCommand};

}  // namespace wispen::cmd
