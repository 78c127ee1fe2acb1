// `wispen rules pull`: the one step of the command that is not its own, the
// install into the rule store, is a replaceable function so the command can
// be built and tested before and apart from the store's install.
#pragma once

#include <filesystem>
#include <functional>

#include "lib/cli/cli.h"
#include "lib/errors/errors.h"

namespace wispen::cmd {

// Installs the pack files at `path` (a folder or one file) into the store of
// the mode with the force flag, warns on `err` about each skipped file and
// prints the installed files on `out`, as `rules add` does.
using RulesPullInstallFunc = std::function<Status(const std::filesystem::path& path, bool user_mode,
                                                  bool force, cli::Writer& out, cli::Writer& err)>;

// Fails with "rule store install is not available in this build".
Status DefaultRulesPullInstall(const std::filesystem::path& path, bool user_mode, bool force,
                               cli::Writer& out, cli::Writer& err);

inline RulesPullInstallFunc RulesPullInstall = DefaultRulesPullInstall;

}  // namespace wispen::cmd
