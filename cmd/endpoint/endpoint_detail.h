// What cmd/endpoint/endpoint.cc and cmd/endpoint/subgroups.cc share while
// they build the `endpoint` command tree.
#pragma once

#include <memory>
#include <string>

#include "lib/cli/cli.h"

namespace wispen::cmd::endpoint_tree {

// A group below `parent`.
cli::Command& Group(cli::Command& parent, std::string use, std::string short_help,
                    bool hidden = false);

// A leaf: any arguments, no usage text after its errors, the given handler
// (or the not-available answer). NewLeaf makes it without a parent.
std::unique_ptr<cli::Command> NewLeaf(std::string use, std::string short_help,
                                      bool hidden = false, cli::RunFunc run = nullptr);
cli::Command& Leaf(cli::Command& parent, std::string use, std::string short_help,
                   bool hidden = false, cli::RunFunc run = nullptr);

// The --json flag with the given help.
void Json(cli::Command& c, std::string help);
// The flags of a status command: --json ("Print status as JSON").
void StatusFlags(cli::Command& c);

// The subgroups registered in cmd/endpoint/subgroups.cc.
void RegisterTraceCommands(cli::Command& endpoint);
void RegisterIntegrationCommands(cli::Command& endpoint);
// `built` is the hooks group as its own constructor builds it.
void RegisterHookCommands(cli::Command& endpoint, std::unique_ptr<cli::Command> built);
void RegisterUserConfigCommands(cli::Command& endpoint);
void RegisterConfigCommands(cli::Command& endpoint);

}  // namespace wispen::cmd::endpoint_tree
