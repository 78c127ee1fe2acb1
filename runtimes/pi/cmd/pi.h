// `wispen endpoint pi sync|status`: the Pi collector by hand, and where its
// cursor file lives in each mode.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "runtimes/pi/store/collect.h"
#include "lib/cli/cli.h"
#include "runtimes/catalog/catalog.h"

namespace wispen::cmd {

// The Pi cursor file: a --state value that is not blank, as given; in system
// mode pi-state.json beside the system runtime log; else the user default.
// The all-runtime sweep uses the same file.
std::string resolvePiStatePath(const std::string& state, bool user_mode);

// The human report of one pass; `name` is the runtime the pass read.
void reportPiSweep(cli::Writer& out, const pisession::Summary& s);
void reportPiSweepAs(cli::Writer& out, std::string_view name, const pisession::Summary& s);

// The runtime whose sessions `dir` holds: the flavour of Pi whose own
// sessions folder it is (compared absolute and clean), else Pi. A blank
// `dir` (Pi's default folder) is Pi's.
runtimes::catalog::Runtime piRuntimeOfFolder(const std::string& dir);

// The collection pass the commands run. Replaceable for tests.
inline std::function<sessionsync::Collected<pisession::Summary>(const pisession::CollectOptions&)>
    piCollectOnce = pisession::CollectOnce;

}  // namespace wispen::cmd
