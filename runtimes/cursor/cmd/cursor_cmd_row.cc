// Cursor's row of the command tree (cmd/runtime_commands.h).
#include "cmd/commands.h"
#include "cmd/runtime_commands.h"
#include "runtimes/cursor/cmd/cloud.h"

namespace wispen::cmd {

constinit const RuntimeCommands command_rows::kCursor{.endpoint_group = NewEndpointCursorCommand,
                                                      .cloud_group = NewCursorCloudCommand};

}  // namespace wispen::cmd
