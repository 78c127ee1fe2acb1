// `wispen endpoint claude sync|status`: the Claude Code collector by hand.
#pragma once

#include <chrono>
#include <functional>
#include <string>

#include "runtimes/claude/store/collect.h"
#include "lib/cli/cli.h"

namespace wispen::cmd {

// The Claude cursor file: a non-empty --state as given, else the user-mode
// default or state/claude.json in the system base directory.
std::string resolveClaudeStatePath(const std::string& state, bool user_mode);

// The human report of one pass.
void reportClaudeSweep(cli::Writer& out, const claudesession::Summary& s);

// The collection pass the commands run. Replaceable for tests.
inline std::function<sessionsync::Collected<claudesession::Summary>(
    const claudesession::CollectOptions&)>
    claudeCollectOnce = claudesession::CollectOnce;

}  // namespace wispen::cmd
