// `wispen rules pull`: the install into the rule store, the one step of the
// command that is not its own, is a replaceable function so the download
// can be tested apart from the store.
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

// The store install of the mode (as `rules add` does it).
Status DefaultRulesPullInstall(const std::filesystem::path& path, bool user_mode, bool force,
                               cli::Writer& out, cli::Writer& err);

inline RulesPullInstallFunc RulesPullInstall = DefaultRulesPullInstall;

}  // namespace wispen::cmd
