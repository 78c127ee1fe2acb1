// `wispen endpoint prime sync|status`: the Prime Agent collector by hand,
// and where its cursor file lives in each mode.
#pragma once

#include <functional>
#include <string>

#include "runtimes/prime/store/collect.h"
#include "lib/cli/cli.h"

namespace wispen::cmd {

// The Prime Agent cursor file: a --state value that is not blank, as given;
// in system mode prime-state.json beside the system runtime log; else the
// user default. The all-runtime sweep uses the same file.
std::string resolvePrimeStatePath(const std::string& state, bool user_mode);

// The human report of one pass.
void reportPrimeSweep(cli::Writer& out, const primesession::Summary& s);

// The collection pass the commands run. Replaceable for tests.
inline std::function<sessionsync::Collected<primesession::Summary>(
    const primesession::CollectOptions&)>
    primeCollectOnce = primesession::CollectOnce;

}  // namespace wispen::cmd
