#include "tools/devkit/devkit.h"

#include <iostream>
#include <iterator>
#include <sstream>

namespace wispen::devkit {

Status RunRedactRule(std::span<const std::string> args, std::istream& in, std::ostream& out);

namespace {

Status RunCat(std::span<const std::string>, std::istream& in, std::ostream& out) {
  out << ReadAll(in);
  return {};
}

// One line per subcommand; keep the names stable once an issue names them.
const Subcommand kSubcommands[] = {
    {"cat", "copies standard input to standard output (a smoke test)", RunCat},
    {"redact-rule", "N: standard input with only credential rule N applied", RunRedactRule},
};

}  // namespace

std::string ReadAll(std::istream& in) {
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

std::span<const Subcommand> Subcommands() { return kSubcommands; }

}  // namespace wispen::devkit
