// Usage examples for every command that runs something, kept in tables by
// concern (the first steps, the endpoint commands, the other commands, and
// each runtime's own commands in its command row) and attached once the
// command tree is built.
#pragma once

#include <array>
#include <span>
#include <string_view>

#include "lib/cli/cli.h"

namespace wispen::cmd {

// The example of one command: its path below the root (unused names are
// empty) and the text its help shows.
struct HelpExample {
  std::array<std::string_view, 5> path;
  std::string_view text;
};

// Sets the example of each listed command that exists in `root`'s tree and
// has none of its own. The top-level commands named in `built_later` are
// left alone (walking into them would build them): their builders call
// AddGroupHelpExamples.
void AddHelpExamples(cli::Command& root, std::span<const std::string_view> built_later = {});

// The same for the top-level command `top` built on its own: the listed
// paths that start with its name.
void AddGroupHelpExamples(cli::Command& top);

}  // namespace wispen::cmd
