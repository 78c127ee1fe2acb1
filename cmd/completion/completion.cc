// `wispen completion <shell>`.
#include "cmd/commands.h"
#include "lib/textquote/textquote.h"

namespace wispen::cmd {

std::unique_ptr<cli::Command> NewCompletionCommand() {
  auto cmd = std::make_unique<cli::Command>("completion [bash|zsh|fish|powershell]",
                                            "Generate shell completion scripts");
  cmd->valid_args = {"bash", "zsh", "fish", "powershell"};
  cmd->args = cli::ExactArgs(1);
  cmd->run = [](cli::Command& c, const std::vector<std::string>& args) -> Status {
    cli::Writer& out = c.OutOrStdout();
    const std::string& shell = args[0];
    if (shell == "bash") {
      c.Root().GenBashCompletion(out);
    } else if (shell == "zsh") {
      c.Root().GenZshCompletion(out);
    } else if (shell == "fish") {
      c.Root().GenFishCompletion(out, true);
    } else if (shell == "powershell") {
      c.Root().GenPowerShellCompletion(out, false);
    } else {
      return errors::Errorf("unsupported shell {}", textquote::Quote(shell));
    }
    return {};
  };
  return cmd;
}

}  // namespace wispen::cmd
