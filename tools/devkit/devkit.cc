#include "tools/devkit/devkit.h"

#include <iostream>
#include <iterator>
#include <sstream>

namespace wispen::devkit {

Status RunMediaText(std::span<const std::string> args, std::istream& in, std::ostream& out);
Status RunLens(std::span<const std::string> args, std::istream& in, std::ostream& out);
Status RunSkill(std::span<const std::string> args, std::istream& in, std::ostream& out);

namespace {

Status RunCat(std::span<const std::string>, std::istream& in, std::ostream& out) {
  out << ReadAll(in);
  return {};
}

// One line per subcommand; keep the names stable once an issue names them.
const Subcommand kSubcommands[] = {
    {"cat", "copies standard input to standard output (a smoke test)", RunCat},
    {"media-text", "prints the text of a PNG or PDF read on standard input", RunMediaText},
    {"lens", "lens check FILE: validates a lens file's manifest", RunLens},
    {"skill", "skill render: renders {\"candidate\":...,\"memory\":...} as a skill file", RunSkill},
};

}  // namespace

std::string ReadAll(std::istream& in) {
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

std::span<const Subcommand> Subcommands() { return kSubcommands; }

}  // namespace wispen::devkit
