// `wispen endpoint devin sync|status`: the Devin CLI collector by hand, and
// where its cursor file lives in each mode.
#pragma once

#include <functional>
#include <string>

#include "runtimes/devin/store/collect.h"
#include "lib/cli/cli.h"

namespace wispen::cmd {

// The Devin CLI cursor file: a --state value that is not blank, as given; in
// system mode devin-state.json beside the system runtime log (never a
// --log-path one), or the user default when that log has no folder; else
// the user default.
std::string resolveEndpointDevinStatePath(const std::string& state, bool user_mode);

// The human report of one pass.
void reportEndpointDevinSweep(cli::Writer& out, const devinsession::Summary& s);

// The collection pass the commands run. Replaceable for tests.
inline std::function<sessionsync::Collected<devinsession::Summary>(
    const devinsession::CollectOptions&)>
    devinCollectOnce = devinsession::CollectOnce;

}  // namespace wispen::cmd
