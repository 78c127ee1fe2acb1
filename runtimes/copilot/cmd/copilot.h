// `wispen endpoint copilot sync|status`: the GitHub Copilot CLI collector by
// hand, and where its cursor file lives in each mode.
#pragma once

#include <functional>
#include <string>

#include "runtimes/copilot/store/collect.h"
#include "lib/cli/cli.h"

namespace wispen::cmd {

// The Copilot cursor file: a --state value that is not blank, as given; in
// system mode copilot-state.json beside the system runtime log; else the
// user default. The all-runtime sweep uses the same file.
std::string resolveCopilotStatePath(const std::string& state, bool user_mode);

// The human report of one pass.
void reportCopilotSweep(cli::Writer& out, const copilotsession::Summary& s);

// The collection pass the commands run. Replaceable for tests.
inline std::function<sessionsync::Collected<copilotsession::Summary>(
    const copilotsession::CollectOptions&)>
    copilotCollectOnce = copilotsession::CollectOnce;

}  // namespace wispen::cmd
