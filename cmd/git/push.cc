// `git notes push`, `git notes fetch` and the pre-push entry point, which
// shares the linked sessions of the pushed commits (when the repository
// opted in) and then pushes the notes to the same remote, never failing the
// push.
#include <fmt/format.h>

#include <istream>

#include "cmd/git/git.h"
#include "cmd/git/share.h"
#include "cmd/cmdutil/indented_json.h"
#include "internal/gitlink/notes.h"
#include "internal/gitlink/records_json.h"
#include "lib/json/value.h"
#include "lib/sys/sys.h"

namespace wispen::cmd {

namespace {

constexpr size_t kMaxHookInput = 1024 * 1024;

struct FetchDoc {
  bool found = false;
  std::string ref;
  std::string remote;
};
constexpr auto JsonFields(json::Tag<FetchDoc>) {
  return json::List{json::Field{"found", &FetchDoc::found}, json::Field{"ref", &FetchDoc::ref},
                    json::Field{"remote", &FetchDoc::remote}};
}

template <class T>
Status WriteJSON(cli::Writer& out, const T& value) {
  auto v = json::Parse(json::Marshal(value));
  if (!v) return v.error();
  return writeIndentedJSON(out, *v);
}

}  // namespace

std::function<errors::Result<gitlink::PushResult>(const context::Context&, std::string_view,
                                                  const gitlink::Repo&)>
    gitPushNotes = [](const context::Context& ctx, std::string_view target,
                      const gitlink::Repo& repo) { return gitlink::PushNotes(ctx, target, repo); };

std::string defaultRemote(const context::Context& ctx, const gitlink::Git& git) {
  auto branch = git.Run(ctx, std::nullopt, {"symbolic-ref", "--quiet", "--short", "HEAD"});
  if (branch && !sys::TrimSpace(*branch).empty()) {
    auto remote = git.Run(ctx, std::nullopt,
                          {"config", "--get", fmt::format("branch.{}.remote", sys::TrimSpace(*branch))});
    if (remote) {
      std::string r(sys::TrimSpace(*remote));
      if (!r.empty() && r != ".") return r;
    }
  }
  return "origin";
}

std::string readHookStdin(std::istream* in) {
  if (!in) return {};
  std::string text(kMaxHookInput, '\0');
  in->read(text.data(), static_cast<std::streamsize>(kMaxHookInput));
  text.resize(static_cast<size_t>(in->gcount()));
  return std::string(sys::TrimSpace(text));
}

Status runGitNotesPush(cli::Command& cmd, const std::vector<std::string>& args) {
  auto ctx = context::Context::Background();
  auto repo = gitlink::OpenRepo(ctx, gitCwdFlag(cmd), std::nullopt, {});
  if (!repo) return repo.error();
  const std::string remote = args.empty() ? defaultRemote(ctx, repo->Git) : args[0];
  auto pushed = gitlink::PushNotes(ctx, remote, *repo);
  if (!pushed) return errors::Wrap(pushed.error(), "share links with {}", remote);
  if (gitJSONFlag(cmd)) return WriteJSON(cmd.OutOrStdout(), *pushed);
  std::string text;
  if (!pushed->Pushed) {
    text = "No commit links here to share.\n";
  } else if (pushed->Merged) {
    text = fmt::format("Merged {}'s links and pushed {} to {}.\n", remote, gitlink::kNotesRef,
                       remote);
  } else {
    text = fmt::format("Pushed {} to {}.\n", gitlink::kNotesRef, remote);
  }
  cmd.OutOrStdout().Write(text);
  return {};
}

Status runGitNotesFetch(cli::Command& cmd, const std::vector<std::string>& args) {
  auto ctx = context::Context::Background();
  auto repo = gitlink::OpenRepo(ctx, gitCwdFlag(cmd), std::nullopt, {});
  if (!repo) return repo.error();
  const std::string remote = args.empty() ? defaultRemote(ctx, repo->Git) : args[0];
  const std::string ref = fmt::format("{}{}", gitlink::kTrackingRefPrefix, remote);
  auto found = gitlink::detail::fetchInto(ctx, remote, ref, *repo);
  if (!found) return errors::Wrap(found.error(), "fetch links from {}", remote);
  if (gitJSONFlag(cmd)) return WriteJSON(cmd.OutOrStdout(), FetchDoc{*found, ref, remote});
  cmd.OutOrStdout().Write(*found ? fmt::format("Fetched {}'s links into {}.\n", remote, ref)
                                 : fmt::format("{} has no commit links yet.\n", remote));
  return {};
}

Status runGitHookPrePush(cli::Command& cmd, const std::vector<std::string>& args) {
  if (sys::Getenv("WISPEN_GIT_HOOKS") == std::optional<std::string>("0")) return {};
  gitHookStart h = startGitHookRun("pre-push", gitPrePushBudget);
  const std::string remote = args.empty() ? std::string() : args[0];
  std::string root;
  std::optional<std::pair<context::Context, std::function<void()>>> after;
  auto finish = [&] {
    if (after) after->second();
    finishGitHook(h.ctx, *h.run, root, "");
    h.cancel();
  };
  cli::Writer& err = cmd.ErrOrStderr();
  h.run->Phase("open_repository");
  auto opened = gitlink::OpenRepo(h.ctx, gitCwdFlag(cmd), std::nullopt, {});
  h.run->Check(h.ctx, opened ? Status() : Status(opened.error()));
  if (!opened) {
    finish();
    return {};
  }
  gitlink::Repo repo = *opened;
  root = repo.Root;
  repo.Git.ExtraEnv.push_back("GIT_TERMINAL_PROMPT=0");
  context::Context ctx = h.ctx;
  auto [sessions_on, visibility] = gitlink::ShareSessionsConfig(ctx, repo);
  if (sessions_on) {
    std::string input;
    if (sys::Getenv("WISPEN_HOOK_STDIN") == std::optional<std::string>("1")) {
      input = readHookStdin(&gitHookInput());
    } else {
      err.Write(
          "wispen: sessions are shared on push only through the hook `wispen git setup` "
          "installs; this push shares commit links only\n");
    }
    if (!input.empty()) {
      h.run->Phase("share_sessions");
      auto [ran_out, shared] = gitShareSessionsOnPush(cmd, ctx, remote, input, visibility, repo);
      if (ran_out) h.run->RanOut(!shared);
      if (!shared) {
        err.Write(fmt::format("wispen: linked sessions were not all shared: {}\n",
                              gitlink::ErrorSummary(shared.error())));
      }
      after = gitShareAfterContext(h.ctx, std::chrono::milliseconds(0), gitPushReserve);
      ctx = after->first;
    }
  }
  h.run->Phase("push_notes");
  auto pushed = gitPushNotes(ctx, remote, repo);
  if (!pushed) {
    h.run->Check(ctx, Status(pushed.error()));
    err.Write(fmt::format("wispen: commit links were not shared with {}: {}\n", remote,
                          gitlink::ErrorSummary(pushed.error())));
  }
  finish();
  // A share task told to stop gets a moment to end, so that the process
  // does not tear down what it still uses on exit; the push is not held up
  // beyond that.
  (void)gitShareWaitTasks(std::chrono::seconds(1));
  return {};
}

}  // namespace wispen::cmd
