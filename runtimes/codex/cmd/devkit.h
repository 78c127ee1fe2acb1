// Codex's operation of the developer tool wispen-devkit (tools/devkit),
// built into that tool only: `logscan WORD-usage LOG`, WORD Codex's sync
// command word.
#pragma once

#include <iosfwd>
#include <string>

#include "lib/errors/errors.h"

namespace wispen::cmd {

// The word of the `logscan` operation that counts Codex's usage signals.
std::string DevkitCodexUsageOp();

// Prints Codex's usage signals in the live log `log` (its session-context
// events, turn spans and per-turn usage metrics) as three numbers on one
// line.
Status RunDevkitCodexUsage(const std::string& log, std::ostream& out);

}  // namespace wispen::cmd
