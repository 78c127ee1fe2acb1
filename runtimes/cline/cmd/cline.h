// `wispen endpoint cline sync|status`: the Cline collector by hand.
#pragma once

#include <functional>
#include <string>

#include "runtimes/cline/store/collect.h"
#include "lib/cli/cli.h"

namespace wispen::cmd {

// The Cline cursor file: a --state value that is not blank as given, else the
// user-mode default or state/cline-sessions.json in the system base directory.
std::string resolveClineStatePath(const std::string& state, bool user_mode);

// The human report of one pass.
void reportClineSweep(cli::Writer& out, const clinesession::Summary& s);

// The collection pass the commands run. Replaceable for tests.
inline std::function<sessionsync::Collected<clinesession::Summary>(
    const clinesession::CollectOptions&)>
    clineCollectOnce = clinesession::CollectOnce;

}  // namespace wispen::cmd
