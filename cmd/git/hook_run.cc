// The post-commit and post-rewrite entry points the installed hooks call,
// and the closing step every hook entry point shares.
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <istream>

#include "cmd/endpoint/install/confirm.h"
#include "cmd/git/git.h"
#include "cmd/git/git_detail.h"
#include "cmd/cmdutil/indented_json.h"
#include "cmd/root.h"
#include "cmd/version.h"
#include "internal/gitlink/hooks.h"
#include "internal/gitlink/hooks_json.h"
#include "internal/gitlink/note.h"
#include "internal/gitlink/notes.h"
#include "internal/gitlink/records_json.h"
#include "internal/onboarding/signup.h"
#include "internal/runtimelog/writer/writer.h"
#include "lib/json/value.h"
#include "lib/sys/sys.h"

namespace wispen::cmd {

void finishGitHook(const context::Context& ctx, gitlink::HookRun& run, const std::string& root,
                   const std::string& log_flag) {
  run.Check(ctx, {});
  auto event = run.Event(root, kBuildVersion);
  if (!event) return;
  runtimelog::writer::Options options;
  options.path = gitRuntimeLog(log_flag);
  options.user_mode = true;
  (void)runtimelog::writer::AppendEvent(options, std::move(*event));
}

std::optional<gitlink::Result> gitPostCommit(const context::Context& ctx, gitlink::HookRun& run,
                                             const std::string& cwd, const std::string& log_flag,
                                             std::string& root) {
  run.Phase("open_repository");
  auto repo = gitlink::OpenRepo(ctx, cwd, std::nullopt, {});
  if (repo) {
    root = repo->Root;
    if (gitlink::ReplayInProgress(ctx, *repo)) return std::nullopt;
  }
  Status opened = repo ? ctx.Err() : Status(repo.error());
  run.Check(ctx, opened);
  if (!opened) return std::nullopt;

  run.Phase("attribute");
  const std::string log_path = gitRuntimeLog(log_flag);
  gitlink::LinkOptions options;
  options.Repo = *repo;
  options.LogPath = log_path;
  options.ShareURL = gitShareURLLookup(log_path);
  auto result = gitlink::Attribute(ctx, options);
  run.Check(ctx, result ? Status() : Status(result.error()));
  if (!result) return std::nullopt;

  run.Phase("record_link_event");
  Status recorded = recordLinkEvents(ctx, *repo, log_flag, *result);
  run.Check(ctx, recorded);
  return std::move(*result);
}

Status runGitHookPostCommit(cli::Command& cmd, const std::vector<std::string>&) {
  if (gitcmd::HooksOff()) return {};
  gitHookStart h = startGitHookRun("post-commit", gitHookBudget);
  const std::string log_flag = gitLogPathFlag(cmd);
  std::string root;
  auto result = gitPostCommit(h.ctx, *h.run, gitCwdFlag(cmd), log_flag, root);
  finishGitHook(h.ctx, *h.run, root, log_flag);
  if (gitJSONFlag(cmd) && result) {
    if (auto v = gitcmd::ToValue(gitlink::ViewOf(*result)))
      (void)writeIndentedJSON(cmd.OutOrStdout(), *v);
  }
  h.cancel();
  return {};
}

Status runGitHookPostRewrite(cli::Command& cmd, const std::vector<std::string>&) {
  if (gitcmd::HooksOff()) return {};
  gitHookStart h = startGitHookRun("post-rewrite", gitHookBudget);
  std::string root;
  auto finish = [&] {
    finishGitHook(h.ctx, *h.run, root, "");
    h.cancel();
  };
  h.run->Phase("open_repository");
  auto repo = gitlink::OpenRepo(h.ctx, gitCwdFlag(cmd), std::nullopt, {});
  h.run->Check(h.ctx, repo ? Status() : Status(repo.error()));
  if (!repo) {
    finish();
    return {};
  }
  root = repo->Root;
  gitAllowShareHosts();
  h.run->Phase("normalize_notes");
  std::istream& in = gitHookInput();
  std::string line;
  constexpr size_t kMaxLine = 64 * 1024;
  while (true) {
    line.clear();
    bool got = false, too_long = false;
    for (int c; (c = in.get()) != EOF;) {
      got = true;
      if (c == '\n') break;
      if (line.size() >= kMaxLine) {
        too_long = true;
        break;
      }
      line += static_cast<char>(c);
    }
    if (!got || too_long) break;
    std::vector<std::string> fields;
    size_t i = 0;
    while (i < line.size()) {
      while (i < line.size() && std::isspace(static_cast<unsigned char>(line[i]))) ++i;
      size_t j = i;
      while (j < line.size() && !std::isspace(static_cast<unsigned char>(line[j]))) ++j;
      if (j > i) fields.push_back(line.substr(i, j - i));
      i = j;
    }
    if (fields.size() < 2) continue;
    auto updated = gitlink::UpdateNote(
        h.ctx, fields[1], [](const std::string& note) { return gitlink::normalizeNote(note); },
        repo->Git);
    if (!updated && h.ctx.Done()) {
      h.run->Check(h.ctx, Status(updated.error()));
      break;
    }
  }
  finish();
  return {};
}

}  // namespace wispen::cmd
