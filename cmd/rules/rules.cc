// `wispen rules`: the rule store and rule authoring commands.
#include "cmd/commands.h"
#include "pkg/morvellanobserve/threatrules/fields.h"

namespace wispen::cmd {

namespace {

namespace tr = morvellanobserve::threatrules;

std::unique_ptr<cli::Command> NewRulesFieldsCommand() {
  auto cmd = std::make_unique<cli::Command>("fields",
                                            "Print the event fields a rule's CEL expression can match on");
  cmd->args = cli::NoArgs();
  cmd->Flags().Bool("markdown", 0, false, "Render as the FIELDS.md reference table");
  cmd->run = [](cli::Command& c, const std::vector<std::string>&) -> Status {
    c.OutOrStdout().Write(c.LookupFlag("markdown")->Bool() ? tr::RenderFieldsMarkdown()
                                                            : tr::RenderFieldsList());
    return {};
  };
  return cmd;
}

}  // namespace

std::unique_ptr<cli::Command> NewRulesCommand() {
  auto cmd = std::make_unique<cli::Command>("rules", "Manage and author Wispen threat-detection rules");
  cmd->args = cli::NoArgs();
  cmd->long_help =
      "Manage the local threat-rule store (~/.wispen/endpoint/rules) that 'wispen scan'\n"
      "runs, and author rules.\n"
      "\n"
      "The detection engine ships in the binary; rules are external data loaded from the store,\n"
      "so a growing rule corpus never enlarges the binary. A small baseline is built in and\n"
      "always active: a store rule replaces a baseline rule only when it has the same id.";
  cmd->AddCommand(NewRulesFieldsCommand());
  cmd->AddCommand(NewRulesPullCommand());
  AddRulesStoreCommands(*cmd);
  return cmd;
}

}  // namespace wispen::cmd
