// wispen-devkit: a developer tool, never installed. Each subcommand calls one
// library operation: standard input in, standard output out, an error on
// standard error with exit status 1.
#pragma once

#include <iosfwd>
#include <span>
#include <string>
#include <string_view>

#include "lib/cli/cli.h"
#include "lib/errors/errors.h"

namespace wispen::endpoint::inventory {
struct Result;
}

namespace wispen::devkit {

// One subcommand: `args` are the words after its name.
struct Subcommand {
  std::string_view name;
  std::string_view help;
  Status (*run)(std::span<const std::string> args, std::istream& in, std::ostream& out);
};

// A command writer over a standard stream, for passes that report through
// cli::Writer (collectors' sinks and summaries). With `flush_each` every write
// is flushed at once: a line a person must act on while the pass waits (an
// address to open) reaches a pipe before the wait, not at exit.
class StreamWriter : public cli::Writer {
 public:
  explicit StreamWriter(std::ostream& out, bool flush_each = false)
      : out_(out), flush_each_(flush_each) {}
  void Write(std::string_view text) override;

 private:
  std::ostream& out_;
  bool flush_each_;
};

// Reads the whole of `in`.
std::string ReadAll(std::istream& in);

// Reads the inventory form of `intel installed` from `in`: {"mcp_servers":
// [...], "skills": [...]} (intel.cc).
Status ReadInstalledInventory(std::istream& in, endpoint::inventory::Result& inv);

// The table of every subcommand (devkit.cc).
std::span<const Subcommand> Subcommands();

}  // namespace wispen::devkit
