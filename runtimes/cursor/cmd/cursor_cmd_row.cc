// Cursor's row of the command tree (cmd/runtime_commands.h).
#include "cmd/commands.h"
#include "cmd/runtime_command_row.h"
#include "cmd/runtime_commands.h"
#include "runtimes/cursor/cmd/cloud.h"

namespace wispen::cmd {

namespace {

// The words its commands are named by, from its descriptor.
constexpr std::string_view kCursorCloudWord =
    RowDescriptor(runtimes::catalog::Runtime::kCursor).cloud_command;
constexpr std::string_view kCursorEndpointWord =
    RowDescriptor(runtimes::catalog::Runtime::kCursor).sync_command;

// The examples of its commands, by path below the root.
constexpr HelpExample kCursorExamples[] = {
    {{"cloud", kCursorCloudWord, "print-hooks"},
     "  wispen cloud cursor print-hooks > .cursor/hooks.json\n"
     "  wispen cloud cursor print-hooks --safe-hooks"},
    {{"cloud", kCursorCloudWord, "print-setup"}, "  wispen cloud cursor print-setup > install.sh"},
    {{"endpoint", kCursorEndpointWord, "usage", "status"},
     "  wispen endpoint cursor usage status\n"
     "  wispen endpoint cursor usage status --json"},
    {{"endpoint", kCursorEndpointWord, "usage", "sync"},
     "  # The key is read from CURSOR_ADMIN_API_KEY\n"
     "  wispen endpoint cursor usage sync --print --since 2026-12-01\n"
     "  wispen endpoint cursor usage sync --team"},
};

}  // namespace

constinit const RuntimeCommands command_rows::kCursor{
    .endpoint_group = NewEndpointCursorCommand,
    .cloud_group = NewCursorCloudCommand,
    .examples = kCursorExamples,
};

}  // namespace wispen::cmd
