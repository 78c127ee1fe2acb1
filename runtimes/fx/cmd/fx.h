// `wispen endpoint fx sync|status`: the fx collector by hand, and where its
// cursor file lives in each mode.
#pragma once

#include <functional>
#include <string>

#include "runtimes/fx/store/collect.h"
#include "lib/cli/cli.h"

namespace wispen::cmd {

// The fx cursor file: a --state value that is not blank, as given; in
// system mode fx-state.json beside the system runtime log; else the user
// default. The all-runtime sweep uses the same file.
std::string resolveFxStatePath(const std::string& state, bool user_mode);

// The human report of one pass.
void reportFxSweep(cli::Writer& out, const fxsession::Summary& s);

// The collection pass the commands run. Replaceable for tests.
inline std::function<sessionsync::Collected<fxsession::Summary>(const fxsession::CollectOptions&)>
    fxCollectOnce = fxsession::CollectOnce;

}  // namespace wispen::cmd
