// `wispen rules`: the rule store and rule authoring commands.
#include "cmd/commands.h"
#include "cmd/endpoint/sync/sync.h"
#include "cmd/rules/pull.h"
#include "cmd/rules/store.h"
#include "cmd/version.h"
#include "internal/endpoint/detect/detect.h"
#include "pkg/morvellanobserve/rulestore/pull.h"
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

// `wispen rules pull <url>`: fetches one rule pack from an address the user
// names and installs it into the rule store. The only rules command that
// reaches the network, and only when run.
namespace wispen::cmd {

namespace rulestore = morvellanobserve::rulestore;

Status DefaultRulesPullInstall(const std::filesystem::path& path, bool user_mode, bool force,
                               cli::Writer& out, cli::Writer& err) {
  auto got = rulestore::InstallFilesSkipping(endpoint::detect::StoreDir(user_mode), path, force);
  if (!got) return got.error();
  endpoint::detect::WarnSkipped(err, got->skipped, {});
  PrintInstalled(out, got->installed);
  return {};
}

namespace {

Status RunRulesPull(cli::Command& c, const std::string& url) {
  bool user_mode = syncUserMode(c);
  bool force = c.LookupFlag("force")->Bool();
  cli::Writer& out = c.OutOrStdout();
  cli::Writer& err = c.ErrOrStderr();
  rulestore::PullOptions options{
      .url = url,
      .sha256 = c.LookupFlag("sha256")->String(),
      .user_agent = fmt::format("wispen/{}", kBuildVersion),
  };
  return rulestore::PullRulePack(
      options, [&](std::string_view text) { out.Write(text); },
      [&](const std::filesystem::path& path) {
        return RulesPullInstall(path, user_mode, force, out, err);
      });
}

}  // namespace

std::unique_ptr<cli::Command> NewRulesPullCommand() {
  auto cmd = std::make_unique<cli::Command>(
      "pull <url>", "Fetch a rule pack from a URL into the store (reaches the network)");
  cmd->long_help =
      "Downloads a rule file (.rule.yaml) or a gzipped tarball (.tar.gz/.tgz) of rules\n"
      "from an explicit URL and installs the valid rules into the store, with the definitions\n"
      "(*.catalog.yaml, *.predicates.yaml) a tarball carries beside them.\n"
      "\n"
      "This is the only Wispen command that reaches the network, and only when you run it. The\n"
      "agent never fetches rules on its own. The URL is whatever you supply; there is no hosted\n"
      "default.\n"
      "\n"
      "The URL must be https (plain http is accepted only for a loopback host, for local\n"
      "testing), and a redirect that leaves https is refused. Pass --sha256 with the pack's\n"
      "published checksum to verify the downloaded bytes before anything is installed. The\n"
      "download is capped at 32 MiB, and a tarball at 10,000 entries and 64 MiB uncompressed.";
  cmd->args = cli::ExactArgs(1);
  cmd->Flags().Bool("user", 0, true, "Use per-user endpoint paths");
  cmd->Flags().Bool("system", 0, false, "Use system endpoint paths");
  cmd->Flags().Bool("force", 0, false, "Overwrite an existing rule with the same id");
  cmd->Flags().String(
      "sha256", 0, "",
      "Expected SHA-256 of the downloaded file (hex); nothing is installed on a mismatch");
  cmd->silence_usage = true;
  cmd->run = [](cli::Command& c, const std::vector<std::string>& args) {
    return RunRulesPull(c, args[0]);
  };
  return cmd;
}

}  // namespace wispen::cmd
