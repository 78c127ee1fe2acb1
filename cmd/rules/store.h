// Helpers shared by the rules commands.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "lib/cli/cli.h"
#include "lib/textquote/textquote.h"
#include "pkg/morvellanobserve/rulestore/rulestore.h"

namespace wispen::cmd {

// The rules commands show outside text through cli::ShownText.
using textquote::EscapeControl;


// Prints what an install wrote, each file and then the counts, as `rules
// add` and `rules pull` report it.
void PrintInstalled(cli::Writer& out,
                    const std::vector<morvellanobserve::rulestore::Installed>& files);

// Adds `snapshot` and `diff` to the rules group (AddRulesStoreCommands calls it).
void AddRulesSnapshotCommands(cli::Command& rules_group);

}  // namespace wispen::cmd
