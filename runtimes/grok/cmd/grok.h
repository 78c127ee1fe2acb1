// `wispen endpoint grok sync|status`: the Grok Build collector by hand.
#pragma once

#include <functional>
#include <string>

#include "runtimes/grok/store/collect.h"
#include "lib/cli/cli.h"

namespace wispen::cmd {

// The cursor file: a non-blank --state as given, else grok-sessions.json of
// the mode (~/.wispen/endpoint/state, or the system base's state folder).
std::string resolveGrokStatePath(const std::string& state, bool user_mode);

// The human report of one sweep.
void reportGrokSweep(cli::Writer& out, const groksession::SummaryResult& s);

// The sweep the commands run. Replaceable for tests.
inline std::function<sessionsync::Collected<groksession::SummaryResult>(
    const groksession::CollectOptions&)>
    grokCollectOnce = groksession::CollectOnce;

}  // namespace wispen::cmd
