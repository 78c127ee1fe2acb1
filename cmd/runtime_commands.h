// What each runtime adds to the command tree, as a row of function pointers:
// its `wispen endpoint NAME` group, its group under `wispen cloud`, its group
// under `wispen endpoint integrations` and that integration's check in
// `integrations validate --all`. Every runtime whose descriptor names one of
// those commands defines its row, `command_rows::<enumerator>`, in its
// folder's cmd/; runtimes/tables/command_table.cc assembles the table from
// runtimes/runtimes.def, so such a runtime without its row does not link.
// The commands that hang these groups read the table and name no runtime.
#pragma once

#include <array>
#include <cstddef>
#include <memory>
#include <span>
#include <string>

#include "cmd/help/examples.h"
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
  // The examples of its commands (paths below the root), for those that
  // set none of their own.
  std::span<const HelpExample> examples = {};
};

// Whether the descriptor's runtime has a command row: it names a command of
// its own under `wispen endpoint`, `wispen cloud` or `wispen endpoint
// integrations`.
constexpr bool HasCommandRow(const runtimes::catalog::Descriptor& d) {
  return !d.sync_command.empty() || !d.cloud_command.empty() || !d.integration_command.empty();
}

// One row per runtime of the list, defined in the runtime's cmd/ folder
// where HasCommandRow holds (the others are declared and never defined).
namespace command_rows {
#define WISPEN_RUNTIME(E, folder) extern const RuntimeCommands E;
#include "runtimes/runtimes.def"
#undef WISPEN_RUNTIME
}  // namespace command_rows

// The table: each runtime's row in list order, null for a runtime without
// one (runtimes/tables/command_table.cc).
extern const std::array<const RuntimeCommands*, runtimes::catalog::kRuntimeCount> kCommandTable;

// The commands runtime `r` adds; an empty row for a runtime that adds none.
inline const RuntimeCommands& CommandsOf(runtimes::catalog::Runtime r) {
  static constexpr RuntimeCommands kNone{};
  const RuntimeCommands* row = kCommandTable[static_cast<size_t>(r)];
  return row != nullptr ? *row : kNone;
}

}  // namespace wispen::cmd
