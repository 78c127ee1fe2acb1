// OpenClaw's row of the command tree (cmd/runtime_commands.h): its session
// group, its integration group and that integration's check.
#include "cmd/runtime_commands.h"
#include "runtimes/catalog/descriptors.h"
#include "runtimes/openclaw/cmd/integration.h"
#include "runtimes/openclaw/cmd/openclaw.h"
#include "runtimes/openclaw/discover/status.h"

namespace wispen::cmd {

namespace {

// The words its commands are named by, from its descriptor.
constexpr std::string_view kOpenClawIntegrationWord =
    runtimes::catalog::kDescriptors[static_cast<size_t>(runtimes::catalog::Runtime::kOpenClaw)]
        .integration_command;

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

// Whether the OpenClaw Gateway's events arrived over OTLP.
IntegrationCheck CheckOpenClawIntegration(const std::string& log_path) {
  const auto status = runtimes::openclaw::discover::GetStatus(log_path);
  return {status.LastEventObserved, status.Message};
}

}  // namespace

constinit const RuntimeCommands command_rows::kOpenClaw{
    .endpoint_group = NewEndpointOpenClawCommand,
    .register_integration = RegisterOpenClawIntegration,
    .check_integration = CheckOpenClawIntegration,
    .examples = kOpenClawExamples,
};

}  // namespace wispen::cmd
