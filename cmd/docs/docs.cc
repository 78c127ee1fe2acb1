// `wispen docs --output <dir>`.
#include "cmd/commands.h"
#include "lib/sys/sys.h"

namespace wispen::cmd {

std::unique_ptr<cli::Command> NewDocsCommand() {
  auto cmd =
      std::make_unique<cli::Command>("docs --output <dir>", "Generate command reference markdown");
  cmd->Flags().String("output", 0, "", "Output directory for markdown command docs");
  cmd->silence_usage = true;
  cmd->run = [](cli::Command& c, const std::vector<std::string>&) -> Status {
    const std::string& dir = c.LookupFlag("output")->String();
    if (dir.empty()) return errors::New("--output is required");
    if (auto st = sys::MkdirAll(dir, 0755); !st) return st;
    return c.Root().GenMarkdownTree(dir);
  };
  return cmd;
}

}  // namespace wispen::cmd
