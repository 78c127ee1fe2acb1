// Helpers shared by the rules commands.
#pragma once

#include <string>
#include <string_view>

#include "lib/cli/cli.h"

namespace wispen::cmd {

// Control characters (C0, DEL, C1) as \xNN or \u00NN escapes, so that text an
// agent wrote (commands, prompts, paths) cannot drive a terminal.
std::string EscapeControl(std::string_view text);
// The text escaped when the writer is a terminal, else unchanged.
std::string ShownText(const cli::Writer& w, std::string_view text);

// Adds `snapshot` and `diff` to the rules group (AddRulesStoreCommands calls it).
void AddRulesSnapshotCommands(cli::Command& rules_group);

}  // namespace wispen::cmd
