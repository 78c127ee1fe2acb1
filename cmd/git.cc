// The `wispen git` command tree and its shared flags.
#include "cmd/git.h"

#include "internal/endpoint/lifecycle/lifecycle.h"

namespace wispen::cmd {

namespace {

constexpr const char* kCwdHelp = "Repository to operate on (default the current directory)";
constexpr const char* kJSONHelp = "Print the result as JSON";
constexpr const char* kLogPathHelp =
    "Runtime JSONL log to read sessions from (default the local runtime log)";

Status GitNotAvailable(cli::Command&, const std::vector<std::string>&) {
  return Error("not available in this build");
}

cli::Command& GitLeaf(cli::Command& parent, std::string use, std::string short_help,
                      cli::PositionalArgs args, cli::RunFunc run, bool json = true) {
  auto c = std::make_unique<cli::Command>(std::move(use), std::move(short_help));
  c->args = std::move(args);
  c->run = std::move(run);
  c->silence_usage = true;
  c->Flags().String("cwd", 'C', "", kCwdHelp);
  if (json) c->Flags().Bool("json", 0, false, kJSONHelp);
  return parent.AddCommand(std::move(c));
}

std::string FlagText(const cli::Command& cmd, std::string_view name) {
  cli::Flag* f = cmd.LookupFlag(name);
  return f && f->kind() == cli::FlagKind::kString ? f->String() : std::string();
}

}  // namespace

std::function<Result<account::Session>()> gitLoadSession = [] { return account::Load(); };

std::string gitCwdFlag(const cli::Command& cmd) { return FlagText(cmd, "cwd"); }
std::string gitLogPathFlag(const cli::Command& cmd) { return FlagText(cmd, "log-path"); }
bool gitJSONFlag(const cli::Command& cmd) {
  cli::Flag* f = cmd.LookupFlag("json");
  return f && f->kind() == cli::FlagKind::kBool && f->Bool();
}

std::string gitRuntimeLog(const std::string& log_path) {
  return endpoint::lifecycle::ResolveRuntimeLog(true, log_path).EffectiveLogPath;
}

std::unique_ptr<cli::Command> NewGitCommand() {
  auto git = std::make_unique<cli::Command>(
      "git", "Link git commits to the agent sessions that wrote them");
  git->long_help =
      "Link git commits to the agent sessions that wrote them.\n"
      "\n"
      "A link is a line in a git note under refs/notes/wispen naming the session's harness and "
      "id.\n"
      "Which sessions to link is inferred from the local runtime log: a session is linked to a "
      "commit when\n"
      "it wrote, shortly before the commit, a file the commit changes. The note carries "
      "identifiers only;\n"
      "the session itself stays in the runtime log, and `wispen handoff export <session>` reads "
      "it back.";

  cli::Command& link = GitLeaf(*git, "link [<commit>]",
                               "Link a commit (default HEAD) to the sessions that wrote its files",
                               cli::MaximumNArgs(1), runGitLink);
  link.long_help =
      "Link a commit (default HEAD) to the sessions that wrote its files.\n"
      "\n"
      "The runtime log is read from the later of the parent commit and --max-lookback before the "
      "commit,\n"
      "but never less than --min-lookback before it, up to the commit itself. Every session that "
      "wrote a\n"
      "file the commit changes in that span is linked, most files first. Links already on the "
      "commit are\n"
      "kept, and running link again adds only what is new.";
  link.Flags().String("log-path", 0, "", kLogPathHelp);
  link.Flags().Bool("dry-run", 0, false, "Show the links without writing the note");
  link.Flags().Duration("min-lookback", 0, std::chrono::hours(2),
                        "Always read at least this far before the commit");
  link.Flags().Duration("max-lookback", 0, std::chrono::hours(24),
                        "Never read further than this before the commit");

  cli::Command& notes =
      GitLeaf(*git, "notes [<revision>]", "List recent commits linked to agent sessions",
              cli::MaximumNArgs(1), runGitNotes);
  notes.Flags().Int("limit", 0, 20, "Number of commits to walk");
  GitLeaf(notes, "push [<remote>]", "Share this repository's commit links with a remote",
          cli::MaximumNArgs(1), GitNotAvailable);
  GitLeaf(notes, "fetch [<remote>]", "Fetch a remote's commit links", cli::MaximumNArgs(1),
          GitNotAvailable);

  GitLeaf(*git, "setup", "Install git hooks that link each new commit to its sessions",
          cli::NoArgs(), GitNotAvailable);
  GitLeaf(*git, "remove", "Remove the git hooks and settings that setup added", cli::NoArgs(),
          GitNotAvailable);
  GitLeaf(*git, "status", "Show the git hooks, sharing settings and hook runs", cli::NoArgs(),
          GitNotAvailable);

  auto hook = std::make_unique<cli::Command>("hook", "Entry points the installed git hooks call");
  hook->hidden = true;
  cli::Command& hooks = git->AddCommand(std::move(hook));
  cli::Command& post_commit = GitLeaf(hooks, "post-commit", "", cli::NoArgs(), GitNotAvailable);
  post_commit.Flags().String("log-path", 0, "", kLogPathHelp);
  GitLeaf(hooks, "post-rewrite [amend|rebase]", "", cli::MaximumNArgs(1), GitNotAvailable);
  GitLeaf(hooks, "pre-push <remote> [<url>]", "", cli::RangeArgs(1, 2), GitNotAvailable,
          /*json=*/false);
  return git;
}

}  // namespace wispen::cmd
