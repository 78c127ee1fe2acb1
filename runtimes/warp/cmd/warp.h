// `wispen endpoint warp sync|status`: the Warp collector by hand.
#pragma once

#include <functional>
#include <string>

#include "runtimes/warp/store/collect.h"
#include "lib/cli/cli.h"

namespace wispen::cmd {

// The cursor file: a non-blank --state as given; in system mode
// warp-state.json beside the effective system runtime log (unless its
// folder is empty or "."); otherwise ~/.wispen/endpoint/state/warp-sessions.json.
std::string resolveWarpStatePath(const std::string& state, bool user_mode);

// The human report of one sweep.
void reportWarpSweep(cli::Writer& out, const warpsession::Summary& s);

// The sweep the commands run. Replaceable for tests.
inline std::function<sessionsync::Collected<warpsession::Summary>(
    const warpsession::CollectOptions&)>
    warpCollectOnce = warpsession::CollectOnce;

}  // namespace wispen::cmd
