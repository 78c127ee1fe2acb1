// Claude Cowork's row of the command tree (cmd/runtime_commands.h): its
// integration group and that integration's check.
#include "cmd/runtime_commands.h"
#include "runtimes/cowork/cmd/cowork.h"
#include "runtimes/cowork/discover/status.h"

namespace wispen::cmd {

namespace {

// Whether Claude Cowork's events arrived.
IntegrationCheck CheckCoworkIntegration(const std::string& log_path) {
  const auto status = runtimes::cowork::discover::GetStatus(log_path);
  return {status.LastEventObserved, status.Message};
}

}  // namespace

constinit const RuntimeCommands command_rows::kClaudeCowork{
    .register_integration = RegisterCoworkIntegration,
    .check_integration = CheckCoworkIntegration,
};

}  // namespace wispen::cmd
