// VS Code's row of the command tree (cmd/runtime_commands.h).
#include "cmd/runtime_commands.h"
#include "runtimes/vscode/cmd/vscode.h"

namespace wispen::cmd {

constinit const RuntimeCommands command_rows::kVSCode{.register_integration =
                                                          RegisterVSCodeIntegration};

}  // namespace wispen::cmd
