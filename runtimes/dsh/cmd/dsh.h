// `wispen endpoint dsh sync|status`: the DeepSeek Harness collector by hand,
// and where its cursor file lives in each mode.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "runtimes/dsh/store/collect.h"
#include "lib/cli/cli.h"

namespace wispen::cmd {

// The DeepSeek Harness cursor file: a --state value that is not blank, as
// given; in system mode dsh-state.json beside the system runtime log; else
// the user default. The all-runtime sweep uses the same file.
std::string resolveDshStatePath(const std::string& state, bool user_mode);

// The sessions `dsh status` shows: all when both filters are blank; else
// those whose id equals the trimmed --session-id (when given) and whose
// header cwd, made absolute and clean, equals --workspace made the same
// (when given; a session without a header never matches).
std::vector<dshsession::SessionRef> filterDshStatusRefs(const dshsession::Store& store,
                                                        const std::vector<dshsession::SessionRef>& refs,
                                                        const std::string& session_id,
                                                        const std::string& workspace);

// The human report of one pass.
void reportDshSweep(cli::Writer& out, const dshsession::Summary& s);

// The collection pass the commands run. Replaceable for tests.
inline std::function<sessionsync::Collected<dshsession::Summary>(const dshsession::CollectOptions&)>
    dshCollectOnce = dshsession::CollectOnce;

}  // namespace wispen::cmd
