// What each runtime adds to the command tree: its `wispen endpoint NAME`
// group, its group under `wispen cloud`, its group under `wispen endpoint
// integrations` and that integration's check in `integrations validate
// --all`. One switch over the runtime list holds them, so that a runtime
// added to the list without its case does not compile, and the commands that
// hang these groups read this table instead of naming runtimes.
#pragma once

#include <memory>
#include <string>

#include "lib/cli/cli.h"
#include "runtimes/catalog/catalog.h"

namespace wispen::cmd {

// Whether an admin-configured integration's events reach the runtime log,
// and what its status says.
struct IntegrationCheck {
  bool observed = false;
  std::string message;
};

// What one runtime adds; a member is null where the runtime adds nothing
// there.
struct RuntimeCommands {
  // Its `wispen endpoint NAME` group (its session collector's commands),
  // named by its descriptor's sync_command.
  std::unique_ptr<cli::Command> (*endpoint_group)() = nullptr;
  // Its group under `wispen cloud`, named by its descriptor's cloud_command.
  std::unique_ptr<cli::Command> (*cloud_group)() = nullptr;
  // Adds its group, named by its descriptor's integration_command, below
  // `wispen endpoint integrations`.
  void (*register_integration)(cli::Command& integrations) = nullptr;
  // Its stage of `wispen endpoint integrations validate --all`, over the
  // runtime log at the given path; never fails.
  IntegrationCheck (*check_integration)(const std::string& log_path) = nullptr;
};

// The commands runtime `r` adds.
RuntimeCommands CommandsOf(runtimes::catalog::Runtime r);

}  // namespace wispen::cmd
