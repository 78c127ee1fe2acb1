// `wispen endpoint antigravity|antigravity-cli sync|status`: the
// Antigravity CLI collector by hand, and where its cursor file lives in each
// mode.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "runtimes/antigravity/store/collect.h"
#include "lib/cli/cli.h"

namespace wispen::cmd {

// The Antigravity cursor file: a --state value that is not blank, as given;
// else the user default, or state/antigravity-sessions.json in the system
// base directory.
std::string resolveAntigravityStatePath(const std::string& state, bool user_mode);

// The human report of one pass; `brain_dirs` are the folders searched.
void reportAntigravitySweep(cli::Writer& out, const antigravitysession::SummaryResult& s,
                            const std::vector<std::string>& brain_dirs);

// The collection pass the commands run. Replaceable for tests.
inline std::function<sessionsync::Collected<antigravitysession::SummaryResult>(
    const antigravitysession::CollectOptions&)>
    antigravityCollectOnce = antigravitysession::CollectOnce;

}  // namespace wispen::cmd
