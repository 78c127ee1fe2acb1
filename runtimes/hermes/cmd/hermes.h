// `wispen endpoint hermes sync|status`: the Hermes Agent collector by hand.
#pragma once

#include <functional>
#include <string>

#include "runtimes/hermes/store/collect.h"
#include "lib/cli/cli.h"

namespace wispen::cmd {

// The state database: a non-blank --db made absolute, else the default one.
std::string resolveHermesDBPath(const std::string& db);
// The system-mode cursor folder (beside the system runtime log); "" in user
// mode.
std::string hermesSystemStateDir(bool user_mode);
// The cursor file: a non-blank --state as given, else per home of the
// database (user: ~/.wispen/endpoint/state/hermes[-PROFILE-ID].json; system:
// hermes-state[-PROFILE-ID].json beside the system runtime log).
std::string resolveHermesStatePath(const std::string& state, const std::string& db, bool user_mode);
// The cursor file from before profiles were told apart, or "".
std::string legacyHermesStatePath(const std::string& state, const std::string& db, bool user_mode);

// The human report of one pass.
void reportHermesSweep(cli::Writer& out, const hermessession::Summary& s);

// The collection pass the commands run. Replaceable for tests.
inline std::function<sessionsync::Collected<hermessession::Summary>(
    const hermessession::CollectOptions&)>
    hermesCollectOnce = hermessession::CollectOnce;

}  // namespace wispen::cmd
