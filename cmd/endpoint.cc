// `wispen endpoint`: the endpoint agent's command group.
#include "cmd/commands.h"
#include "cmd/endpoint_codex.h"
#include "cmd/endpoint_hooks.h"

namespace wispen::cmd {

std::unique_ptr<cli::Command> NewEndpointCommand() {
  auto cmd = std::make_unique<cli::Command>("endpoint", "Manage the local endpoint agent");
  cmd->AddCommand(NewEndpointClaudeCommand());
  cmd->AddCommand(NewEndpointClineCommand());
  cmd->AddCommand(NewEndpointCodexCommand());
  cmd->AddCommand(NewEndpointSessionsCommand());
  cmd->AddCommand(NewEndpointSpoolCommand());
  cmd->AddCommand(NewEndpointHermesCommand());
  cmd->AddCommand(NewEndpointHooksCommand());
  return cmd;
}

}  // namespace wispen::cmd
