// OpenClaw's row of the command tree (cmd/runtime_commands.h): its session
// group, its integration group and that integration's check.
#include "cmd/runtime_command_row.h"
#include "cmd/runtime_commands.h"
#include "runtimes/openclaw/cmd/integration.h"
#include "runtimes/openclaw/cmd/openclaw.h"
#include "runtimes/openclaw/discover/status.h"

namespace wispen::cmd {

namespace {

// The words its commands are named by, from its descriptor.
constexpr std::string_view kOpenClawIntegrationWord =
    RowDescriptor(runtimes::catalog::Runtime::kOpenClaw).integration_command;

// The examples of its commands, by path below the root.
constexpr HelpExample kOpenClawExamples[] = {
    {{"endpoint", "integrations", kOpenClawIntegrationWord, "print-config"},
     "  wispen endpoint integrations openclaw print-config"},
    {{"endpoint", "integrations", kOpenClawIntegrationWord, "sessions", "status"},
     "  wispen endpoint integrations openclaw sessions status\n"
     "  wispen endpoint integrations openclaw sessions status --json"},
    {{"endpoint", "integrations", kOpenClawIntegrationWord, "sessions", "sync"},
     "  wispen endpoint integrations openclaw sessions sync --print\n"
     "  wispen endpoint integrations openclaw sessions sync"},
    {{"endpoint", "integrations", kOpenClawIntegrationWord, "status"},
     "  wispen endpoint integrations openclaw status --json"},
    {{"endpoint", "integrations", kOpenClawIntegrationWord, "validate"},
     "  wispen endpoint integrations openclaw validate --since 1h"},
};

}  // namespace

constinit const RuntimeCommands command_rows::kOpenClaw{
    .endpoint_group = NewEndpointOpenClawCommand,
    .register_integration = RegisterOpenClawIntegration,
    .check_integration = CheckDiscoveredStatus<runtimes::openclaw::discover::GetStatus>,
    .examples = kOpenClawExamples,
};

}  // namespace wispen::cmd
