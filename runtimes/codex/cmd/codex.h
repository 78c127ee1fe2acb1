// `wispen endpoint codex sync|status`: the Codex collector by hand.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "runtimes/codex/store/collect.h"
#include "lib/cli/cli.h"

namespace wispen::cmd {

// The Codex cursor file: a non-empty --state as given, else the user-mode
// default or state/codex.json in the system base directory.
std::string resolveCodexStatePath(const std::string& state, bool user_mode);

// The human report of one pass.
void reportCodexSweep(cli::Writer& out, const codexsession::Summary& s);

// The collection pass the commands run. Replaceable for tests.
inline std::function<sessionsync::Collected<codexsession::Summary>(
    const codexsession::CollectOptions&)>
    codexCollectOnce = codexsession::CollectOnce;

std::unique_ptr<cli::Command> NewEndpointCodexCommand();

}  // namespace wispen::cmd
