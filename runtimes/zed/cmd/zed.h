// `wispen endpoint zed|zed-agent sync|status`: the Zed Agent collector by
// hand, and where its cursor file lives in each mode.
#pragma once

#include <functional>
#include <string>

#include "runtimes/zed/store/collect.h"
#include "lib/cli/cli.h"

namespace wispen::cmd {

// The Zed cursor file: a --state value that is not blank, as given; else
// the user default, or state/zed-sessions.json in the system base directory.
std::string resolveZedStatePath(const std::string& state, bool user_mode);

// The human report of one pass.
void reportZedSweep(cli::Writer& out, const zedsession::SummaryResult& s);

// The collection pass the commands run. Replaceable for tests.
inline std::function<sessionsync::Collected<zedsession::SummaryResult>(
    const zedsession::CollectOptions&)>
    zedCollectOnce = zedsession::CollectOnce;

}  // namespace wispen::cmd
