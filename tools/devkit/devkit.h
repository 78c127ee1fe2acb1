// wispen-devkit: a developer tool, never installed. Each subcommand calls one
// library operation: standard input in, standard output out, an error on
// standard error with exit status 1.
#pragma once

#include <iosfwd>
#include <span>
#include <string>
#include <string_view>

#include "lib/errors/errors.h"

namespace wispen::devkit {

// One subcommand: `args` are the words after its name.
struct Subcommand {
  std::string_view name;
  std::string_view help;
  Status (*run)(std::span<const std::string> args, std::istream& in, std::ostream& out);
};

// Reads the whole of `in`.
std::string ReadAll(std::istream& in);

// The table of every subcommand (devkit.cc).
std::span<const Subcommand> Subcommands();

}  // namespace wispen::devkit
