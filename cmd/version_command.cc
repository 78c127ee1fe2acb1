// `wispen version`.
#include "cmd/commands.h"
#include "cmd/root.h"
#include "cmd/version.h"

namespace wispen::cmd {

Status defaultRunVersionCheck(cli::Command&, const std::vector<std::string>&) {
  return errors::New("release checks are not available in this build");
}

std::unique_ptr<cli::Command> NewVersionCommand() {
  auto cmd = std::make_unique<cli::Command>("version", "Display the version of the Wispen CLI");
  cmd->long_help = "Display the version number, git commit, and build date of the Wispen CLI.";
  cmd->Flags().Bool("check", 0, false, "Check whether a newer Wispen CLI release is available");
  cmd->silence_usage = true;
  cmd->run = [](cli::Command& c, const std::vector<std::string>& args) -> Status {
    std::string edition = kBuildEdition;
    std::string line =
        fmt::format("wispen version {} ({}) built on {}", kBuildVersion, kBuildCommit, kBuildTime);
    if (!edition.empty() && edition != "community") line += ", " + edition + " edition";
    c.OutOrStdout().Write(line + "\n");
    if (c.LookupFlag("check")->Bool()) return runVersionCheck(c, args);
    return {};
  };
  return cmd;
}

}  // namespace wispen::cmd
