// OpenClaw's row of the command tree (cmd/runtime_commands.h): its session
// group, its integration group and that integration's check.
#include "cmd/runtime_commands.h"
#include "runtimes/openclaw/cmd/integration.h"
#include "runtimes/openclaw/cmd/openclaw.h"
#include "runtimes/openclaw/discover/status.h"

namespace wispen::cmd {

namespace {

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
};

}  // namespace wispen::cmd
