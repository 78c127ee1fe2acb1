// `wispen endpoint pi sync|status`: the Pi collector by hand, and where its
// cursor file lives in each mode.
#pragma once

#include <functional>
#include <string>

#include "runtimes/pi/store/collect.h"
#include "lib/cli/cli.h"

namespace wispen::cmd {

// The Pi cursor file: a --state value that is not blank, as given; in system
// mode pi-state.json beside the system runtime log; else the user default.
// The all-runtime sweep uses the same file.
std::string resolvePiStatePath(const std::string& state, bool user_mode);

// The human report of one pass.
void reportPiSweep(cli::Writer& out, const pisession::Summary& s);

// The collection pass the commands run. Replaceable for tests.
inline std::function<sessionsync::Collected<pisession::Summary>(const pisession::CollectOptions&)>
    piCollectOnce = pisession::CollectOnce;

}  // namespace wispen::cmd
