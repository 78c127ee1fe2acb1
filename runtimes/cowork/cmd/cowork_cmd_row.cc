// Claude Cowork's row of the command tree (cmd/runtime_commands.h): its
// integration group and that integration's check.
#include "cmd/runtime_command_row.h"
#include "cmd/runtime_commands.h"
#include "runtimes/cowork/cmd/cowork.h"
#include "runtimes/cowork/discover/status.h"

namespace wispen::cmd {

namespace {

// The words its commands are named by, from its descriptor.
constexpr std::string_view kCoworkIntegrationWord =
    RowDescriptor(runtimes::catalog::Runtime::kClaudeCowork).integration_command;

// The examples of its commands, by path below the root.
constexpr HelpExample kCoworkExamples[] = {
    {{"endpoint", "integrations", kCoworkIntegrationWord, "print-config"},
     "  wispen endpoint integrations claude-cowork print-config"},
    {{"endpoint", "integrations", kCoworkIntegrationWord, "setup"},
     "  wispen endpoint integrations claude-cowork setup"},
    {{"endpoint", "integrations", kCoworkIntegrationWord, "status"},
     "  wispen endpoint integrations claude-cowork status --json"},
    {{"endpoint", "integrations", kCoworkIntegrationWord, "validate"},
     "  wispen endpoint integrations claude-cowork validate --since 1h"},
};

}  // namespace

constinit const RuntimeCommands command_rows::kClaudeCowork{
    .register_integration = RegisterCoworkIntegration,
    .check_integration = CheckDiscoveredStatus<runtimes::cowork::discover::GetStatus>,
    .examples = kCoworkExamples,
};

}  // namespace wispen::cmd
