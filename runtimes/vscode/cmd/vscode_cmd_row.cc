// VS Code's row of the command tree (cmd/runtime_commands.h).
#include "cmd/runtime_command_row.h"
#include "cmd/runtime_commands.h"
#include "runtimes/vscode/cmd/vscode.h"

namespace wispen::cmd {

namespace {

// The words its commands are named by, from its descriptor.
constexpr std::string_view kVSCodeIntegrationWord =
    RowDescriptor(runtimes::catalog::Runtime::kVSCode).integration_command;

// The examples of its commands, by path below the root.
constexpr HelpExample kVSCodeExamples[] = {
    {{"endpoint", "integrations", kVSCodeIntegrationWord, "print-config"},
     "  wispen endpoint integrations vscode print-config"},
    {{"endpoint", "integrations", kVSCodeIntegrationWord, "setup"},
     "  wispen endpoint integrations vscode setup --dry-run\n"
     "  wispen endpoint integrations vscode setup --workspace ."},
    {{"endpoint", "integrations", kVSCodeIntegrationWord, "status"},
     "  wispen endpoint integrations vscode status --json"},
    {{"endpoint", "integrations", kVSCodeIntegrationWord, "validate"},
     "  wispen endpoint integrations vscode validate --since 1h"},
};

}  // namespace

constinit const RuntimeCommands command_rows::kVSCode{
    .register_integration = RegisterVSCodeIntegration,
    .examples = kVSCodeExamples,
};

}  // namespace wispen::cmd
