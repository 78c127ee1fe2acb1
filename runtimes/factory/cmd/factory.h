// `wispen endpoint factory sync|status`: the Factory Droid collector by
// hand, and where its cursor file lives in each mode.
#pragma once

#include <functional>
#include <string>

#include "runtimes/factory/store/collect.h"
#include "lib/cli/cli.h"

namespace wispen::cmd {

// The Factory cursor file: a --state value that is not blank, as given; in
// system mode factory-state.json beside the system runtime log; else the
// user default. The all-runtime sweep uses the same file.
std::string resolveFactoryStatePath(const std::string& state, bool user_mode);

// The human report of one pass.
void reportFactorySweep(cli::Writer& out, const factorysession::Summary& s);

// The collection pass the commands run. Replaceable for tests.
inline std::function<sessionsync::Collected<factorysession::Summary>(
    const factorysession::CollectOptions&)>
    factoryCollectOnce = factorysession::CollectOnce;

}  // namespace wispen::cmd
