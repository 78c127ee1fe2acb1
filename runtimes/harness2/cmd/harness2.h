// `wispen endpoint harness2 sync|status`: the Harness² rollout collector by
// hand, and where its cursor file lives in each mode.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "runtimes/harness2/store/collect.h"
#include "lib/cli/cli.h"

namespace wispen::cmd {

// The Harness² cursor file: a non-blank --state as given; in system mode
// harness2-state.json beside the system runtime log; else the user default.
std::string resolveHarness2StatePath(const std::string& state, bool user_mode);

// The roots a dry run reads: the given --runs-dir values, else the defaults
// and the roots remembered in the cursor file (none on any failure).
std::vector<std::string> harness2PrintRoots(const std::vector<std::string>& values,
                                            const std::string& state_path);

// The human report of one run.
void reportHarness2Sweep(cli::Writer& out, const harness2session::Summary& s);

// The collection run the commands use. Replaceable for tests.
extern std::function<sessionsync::Collected<harness2session::Summary>(
    const harness2session::CollectOptions&)>
    harness2CollectOnce;

}  // namespace wispen::cmd
