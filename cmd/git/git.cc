// The `wispen git` command tree and its shared flags.
#include "cmd/git/git.h"

#include <fmt/format.h>

#include "internal/endpoint/lifecycle/lifecycle.h"
#include "internal/gitlink/hooks.h"

namespace wispen::cmd {

namespace {

constexpr const char* kCwdHelp = "Repository to operate on (default the current directory)";
constexpr const char* kJSONHelp = "Print the result as JSON";
constexpr const char* kLogPathHelp =
    "Runtime JSONL log to read sessions from (default the local runtime log)";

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
  cli::Command& push =
      GitLeaf(notes, "push [<remote>]", "Share this repository's commit links with a remote",
              cli::MaximumNArgs(1), runGitNotesPush);
  push.long_help =
      "Share this repository's commit links with a remote.\n"
      "\n"
      "Fetches the remote's refs/notes/wispen, merges it with the local one (keeping every line of "
      "both), and\n"
      "pushes the result. Nothing but the notes ref is pushed, and the repository's own pre-push "
      "hooks do not\n"
      "run for it.";
  cli::Command& fetch = GitLeaf(notes, "fetch [<remote>]", "Fetch a remote's commit links",
                                cli::MaximumNArgs(1), runGitNotesFetch);
  fetch.long_help =
      "Fetch a remote's commit links so `wispen git notes` shows them.\n"
      "\n"
      "The links land in refs/notes/wispen-remotes/<remote>, a read-only copy that `wispen git "
      "notes` reads\n"
      "alongside the local links. The local refs/notes/wispen is not changed; `wispen git notes "
      "push` merges.";

  cli::Command& setup =
      GitLeaf(*git, "setup", "Install git hooks that link each new commit to its sessions",
              cli::NoArgs(), runGitSetup);
  setup.long_help =
      "Install git hooks that link each new commit to the sessions that wrote it.\n"
      "\n"
      "Wispen adds post-commit and post-rewrite hooks to the repository. A hook already there "
      "keeps working: Wispen adds a\n"
      "marked block to it and a separate wispen-post-commit script beside it, and `wispen git "
      "remove`\n"
      "takes out exactly that. It also sets notes.rewriteRef, so `git commit --amend` and `git "
      "rebase`\n"
      "carry links to the rewritten commits.\n"
      "\n"
      "The hook reads the local runtime log and writes a git note. It never touches the network, "
      "never\n"
      "fails a commit, and skips rebases, cherry-picks and reverts. WISPEN_GIT_HOOKS=0 turns it "
      "off for one\n"
      "command.";
  setup.Flags().Bool("hooks-path", 0, false,
                     "Install into core.hooksPath's directory when it is set");
  setup.Flags().Bool("share-notes", 0, false,
                     "Share links with remotes: push them with each git push and fetch teammates' "
                     "(--share-notes=false turns it off)");
  setup.Flags().Bool(
      "share-sessions", 0, false,
      fmt::format("Also share the sessions linked to pushed commits to {} during each git push, "
                  "and note their links (implies --share-notes; --share-sessions=false turns it "
                  "off)",
                  gitlink::ShareHost()));
  setup.Flags().String(
      "share-visibility", 0, "direct",
      "With --share-sessions, the visibility of new traces: direct (anyone with the link), "
      "private or public");
  setup.Flags().Bool("yes", 0, false, "With --share-visibility public, set it up without asking");
  GitLeaf(*git, "remove", "Remove the git hooks and settings that setup added", cli::NoArgs(),
          runGitRemove);
  GitLeaf(*git, "status", "Show the git hooks, sharing settings and hook runs", cli::NoArgs(),
          runGitStatus);

  auto hook = std::make_unique<cli::Command>("hook", "Entry points the installed git hooks call");
  hook->hidden = true;
  cli::Command& hooks = git->AddCommand(std::move(hook));
  cli::Command& post_commit =
      GitLeaf(hooks, "post-commit", "", cli::NoArgs(), runGitHookPostCommit);
  post_commit.Flags().String("log-path", 0, "", kLogPathHelp);
  GitLeaf(hooks, "post-rewrite [amend|rebase]", "", cli::MaximumNArgs(1), runGitHookPostRewrite);
  GitLeaf(hooks, "pre-push <remote> [<url>]", "", cli::RangeArgs(1, 2), runGitHookPrePush,
          /*json=*/false);
  return git;
}

}  // namespace wispen::cmd
