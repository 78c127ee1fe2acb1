// `wispen endpoint openclaw sync|status` (and the same pair under
// `wispen endpoint integrations openclaw sessions`): the OpenClaw Gateway
// session collector by hand, and where it keeps its cursor file.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "runtimes/openclaw/store/collect.h"
#include "lib/cli/cli.h"

namespace wispen::cmd {

// The `sessions` group with `sync` and `status`.
std::unique_ptr<cli::Command> NewEndpointOpenClawSessionsCommand();
// `endpoint openclaw`: the same `sync` and `status`, as every runtime with a
// session store has them.
std::unique_ptr<cli::Command> NewEndpointOpenClawCommand();

// A non-blank --state as given; user mode: the collector's default; system
// mode: openclaw-sessions.json in the state folder of the system base
// directory.
std::string resolveOpenClawSessionsStatePath(const std::string& state, bool user_mode);

// The human report of one pass.
void reportOpenClawSessionsSweep(cli::Writer& out, const openclawsession::Summary& s);

// The pass the command runs. Replaceable for tests.
extern std::function<sessionsync::Collected<openclawsession::Summary>(
    const openclawsession::CollectOptions&)>
    openclawCollectOnce;

}  // namespace wispen::cmd
