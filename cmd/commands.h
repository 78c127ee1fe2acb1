// The command groups hung under the root; each file of cmd/ exports one.
#pragma once

#include <memory>

#include "lib/cli/cli.h"
#include "runtimes/catalog/catalog.h"

namespace wispen::cmd {

std::unique_ptr<cli::Command> NewVersionCommand();
std::unique_ptr<cli::Command> NewCompletionCommand();
std::unique_ptr<cli::Command> NewDocsCommand();
std::unique_ptr<cli::Command> NewScanCommand();
std::unique_ptr<cli::Command> NewRulesCommand();
std::unique_ptr<cli::Command> NewEndpointCommand();
// `doctor`, `status`, `inventory` and `traces` at the top level, with the
// flags of the endpoint commands they stand for.
std::unique_ptr<cli::Command> NewDoctorShortcutCommand();
std::unique_ptr<cli::Command> NewStatusShortcutCommand();
std::unique_ptr<cli::Command> NewInventoryShortcutCommand();
std::unique_ptr<cli::Command> NewTracesShortcutCommand();
// `pricing`: how token usage is priced (show, list, info, validate).
std::unique_ptr<cli::Command> NewPricingCommand();
// The `wispen endpoint NAME` groups of the runtimes (their session
// collectors' commands), which cmd/runtime_commands.h hangs in list order.
std::unique_ptr<cli::Command> NewEndpointClaudeCommand();
std::unique_ptr<cli::Command> NewEndpointClineCommand();
std::unique_ptr<cli::Command> NewEndpointSessionsCommand();
std::unique_ptr<cli::Command> NewEndpointSpoolCommand();
std::unique_ptr<cli::Command> NewEndpointHermesCommand();
std::unique_ptr<cli::Command> NewEndpointGrokCommand();
std::unique_ptr<cli::Command> NewEndpointWarpCommand();
std::unique_ptr<cli::Command> NewEndpointHarness2Command();
std::unique_ptr<cli::Command> NewEndpointCursorCommand();
std::unique_ptr<cli::Command> NewEndpointOpenCodeCommand();
std::unique_ptr<cli::Command> NewEndpointOpenClawCommand();
std::unique_ptr<cli::Command> NewEndpointKiloCommand();
std::unique_ptr<cli::Command> NewEndpointFactoryCommand();
std::unique_ptr<cli::Command> NewEndpointFxCommand();
std::unique_ptr<cli::Command> NewEndpointCopilotCommand();
std::unique_ptr<cli::Command> NewEndpointDshCommand();
std::unique_ptr<cli::Command> NewEndpointPiCommand();
std::unique_ptr<cli::Command> NewEndpointQwenCommand();
std::unique_ptr<cli::Command> NewEndpointPrimeCommand();
std::unique_ptr<cli::Command> NewEndpointZedCommand();
std::unique_ptr<cli::Command> NewEndpointDevinCommand();
std::unique_ptr<cli::Command> NewEndpointAntigravityCommand();
// `token-usage`: token usage, cost and attribution from the runtime log.
std::unique_ptr<cli::Command> NewTokenUsageCommand();
// `handoff`: list resumable sessions of every runtime and write handoff briefs.
std::unique_ptr<cli::Command> NewHandoffCommand();
// `memory`: approved project memory and the review of memory candidates.
std::unique_ptr<cli::Command> NewMemoryCommand();
// `git`: links commits to the agent sessions that wrote them (cmd/git/git.cc).
std::unique_ptr<cli::Command> NewGitCommand();
// `rules pull`: fetches one rule pack and installs it into the store.
std::unique_ptr<cli::Command> NewRulesPullCommand();
// Adds list, add, remove and lint (and the snapshot commands) to the rules group.
void AddRulesStoreCommands(cli::Command& rules_group);

}  // namespace wispen::cmd
