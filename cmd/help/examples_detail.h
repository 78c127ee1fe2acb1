// The example tables of this folder, one per concern; the runtimes' own
// commands carry theirs in their command rows (cmd/runtime_commands.h).
#pragma once

#include <span>

#include "cmd/help/examples.h"

namespace wispen::cmd::detail {

// The root and the commands a new user meets first.
std::span<const HelpExample> FirstStepExamples();
// The `wispen endpoint` commands that are not a runtime's own.
std::span<const HelpExample> EndpointExamples();
// The other commands that are not a runtime's own.
std::span<const HelpExample> CommandExamples();

}  // namespace wispen::cmd::detail
