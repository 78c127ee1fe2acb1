// Helpers shared by the rules commands.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "lib/cli/cli.h"
#include "pkg/morvellanobserve/rulestore/rulestore.h"

namespace wispen::cmd {

// Control characters (C0, DEL, C1) as \xNN or \u00NN escapes, so that text an
// agent wrote (commands, prompts, paths) cannot drive a terminal.
std::string EscapeControl(std::string_view text);
// The text escaped when the writer is a terminal, else unchanged.
std::string ShownText(const cli::Writer& w, std::string_view text);

// Prints what an install wrote, each file and then the counts, as `rules
// add` and `rules pull` report it.
void PrintInstalled(cli::Writer& out,
                    const std::vector<morvellanobserve::rulestore::Installed>& files);

// Adds `snapshot` and `diff` to the rules group (AddRulesStoreCommands calls it).
void AddRulesSnapshotCommands(cli::Command& rules_group);

}  // namespace wispen::cmd
