// Claude Cowork's row of the command tree (cmd/runtime_commands.h): its
// integration group and that integration's check.
#include "cmd/runtime_commands.h"
#include "runtimes/catalog/descriptors.h"
#include "runtimes/cowork/cmd/cowork.h"
#include "runtimes/cowork/discover/status.h"

namespace wispen::cmd {

namespace {

// The words its commands are named by, from its descriptor.
constexpr std::string_view kCoworkIntegrationWord =
    runtimes::catalog::kDescriptors[static_cast<size_t>(runtimes::catalog::Runtime::kClaudeCowork)]
        .integration_command;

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

// Whether Claude Cowork's events arrived.
IntegrationCheck CheckCoworkIntegration(const std::string& log_path) {
  const auto status = runtimes::cowork::discover::GetStatus(log_path);
  return {status.LastEventObserved, status.Message};
}

}  // namespace

constinit const RuntimeCommands command_rows::kClaudeCowork{
    .register_integration = RegisterCoworkIntegration,
    .check_integration = CheckCoworkIntegration,
    .examples = kCoworkExamples,
};

}  // namespace wispen::cmd
