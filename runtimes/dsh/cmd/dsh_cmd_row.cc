// DeepSeek Harness's row of the command tree (cmd/runtime_commands.h).
#include "cmd/commands.h"
#include "cmd/runtime_commands.h"

namespace wispen::cmd {

constinit const RuntimeCommands command_rows::kDeepSeekHarness{.endpoint_group =
                                                                   NewEndpointDshCommand};

}  // namespace wispen::cmd
