// Claude Code's row of the command tree (cmd/runtime_commands.h).
#include "cmd/commands.h"
#include "cmd/runtime_commands.h"
#include "runtimes/claude/cmd/web.h"

namespace wispen::cmd {

constinit const RuntimeCommands command_rows::kClaudeCode{
    .endpoint_group = NewEndpointClaudeCommand, .cloud_group = NewClaudeWebCommand};

}  // namespace wispen::cmd
