// Claude Code's row of the command tree (cmd/runtime_commands.h).
#include "cmd/commands.h"
#include "cmd/runtime_command_row.h"
#include "cmd/runtime_commands.h"
#include "runtimes/claude/cmd/web.h"

namespace wispen::cmd {

namespace {

// The words its commands are named by, from its descriptor.
constexpr std::string_view kClaudeCloudWord =
    RowDescriptor(runtimes::catalog::Runtime::kClaudeCode).cloud_command;

// The examples of its commands, by path below the root.
constexpr HelpExample kClaudeExamples[] = {
    {{"cloud", kClaudeCloudWord, "print-hooks"},
     "  wispen cloud claude-web print-hooks > .claude/settings.json"},
    {{"cloud", kClaudeCloudWord, "print-setup"},
     "  wispen cloud claude-web print-setup > setup.sh"},
};

}  // namespace

constinit const RuntimeCommands command_rows::kClaudeCode{
    .endpoint_group = NewEndpointClaudeCommand,
    .cloud_group = NewClaudeWebCommand,
    .examples = kClaudeExamples,
};

}  // namespace wispen::cmd
