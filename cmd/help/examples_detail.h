// The example tables of this folder, one per concern; the runtimes' own
// commands carry theirs in their command rows (cmd/runtime_commands.h).
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "cmd/help/examples.h"

namespace wispen::cmd::detail {

// The root and the commands a new user meets first.
std::span<const HelpExample> FirstStepExamples();
// The `wispen endpoint` commands that are not a runtime's own.
std::span<const HelpExample> EndpointExamples();
// The other commands that are not a runtime's own.
std::span<const HelpExample> CommandExamples();

// The tables name runtimes by their place in the examples (the descriptors'
// help_example_order) and a name of theirs: `{N.hook}` its hook target,
// `{N.id}` its id, `{N.launch}` the command that starts it, `{N.name}` its
// short name (else its display name). Gives `text` with each such name put
// in; anything else in braces stays as it is.
std::string ExpandRuntimeNames(std::string_view text);

}  // namespace wispen::cmd::detail
