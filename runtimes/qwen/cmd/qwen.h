// `wispen endpoint qwen sync|status`: the Qwen Code collector by hand, and
// where its cursor file lives in each mode.
#pragma once

#include <functional>
#include <string>

#include "lib/cli/cli.h"
#include "runtimes/qwen/store/collect.h"

namespace wispen::cmd {

// The Qwen Code cursor file: a --state value that is not blank, as given; in
// system mode qwen-state.json beside the system runtime log; else the user
// default. The all-runtime sweep uses the same file.
std::string resolveQwenStatePath(const std::string& state, bool user_mode);

// The human report of one pass.
void reportQwenSweep(cli::Writer& out, const qwensession::Summary& s);

// The collection pass the commands run. Replaceable for tests.
inline std::function<sessionsync::Collected<qwensession::Summary>(
    const qwensession::CollectOptions&)>
    qwenCollectOnce = qwensession::CollectOnce;

}  // namespace wispen::cmd
