// Codex CLI's row of the command tree (cmd/runtime_commands.h).
#include "cmd/runtime_commands.h"
#include "runtimes/codex/cmd/codex.h"

namespace wispen::cmd {

constinit const RuntimeCommands command_rows::kCodexCli{.endpoint_group = NewEndpointCodexCommand};

}  // namespace wispen::cmd
