// Devin CLI's row of the command tree (cmd/runtime_commands.h).
#include "cmd/commands.h"
#include "cmd/runtime_command_row.h"
#include "cmd/runtime_commands.h"
#include "runtimes/devin/cmd/cloud.h"

namespace wispen::cmd {

namespace {

// The words its commands are named by, from its descriptor.
constexpr std::string_view kDevinCloudWord =
    RowDescriptor(runtimes::catalog::Runtime::kDevinCli).cloud_command;

// The examples of its commands, by path below the root.
constexpr HelpExample kDevinExamples[] = {
    {{"cloud", kDevinCloudWord, "pull"},
     "  # The API key is read from DEVIN_API_KEY\n"
     "  wispen cloud devin pull --org ORG_ID --print\n"
     "  wispen cloud devin pull --org ORG_ID --watch --interval 5m"},
};

}  // namespace

constinit const RuntimeCommands command_rows::kDevinCli{
    .endpoint_group = NewEndpointDevinCommand,
    .cloud_group = NewDevinCloudCommand,
    .examples = kDevinExamples,
};

}  // namespace wispen::cmd
