// `git setup`, `git remove`, `git status`, and the doctor's check of hook runs
// that ran out of time. The hook entry points are in hook_run.cc.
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

namespace {

constexpr int kOverrunDays = 7;

bool FlagGiven(const cli::Command& cmd, std::string_view name) {
  const cli::Flag* f = cmd.LookupFlag(name);
  return f && f->changed;
}

bool BoolFlag(const cli::Command& cmd, std::string_view name) {
  const cli::Flag* f = cmd.LookupFlag(name);
  return f && f->kind() == cli::FlagKind::kBool && f->Bool();
}

std::string CallLine(std::string_view hook) {
  if (hook == "post-commit") return "wispen git hook post-commit || true";
  return fmt::format("wispen git hook {} \"$@\" || true", hook);
}

std::string StateText(const gitlink::HookState& s) {
  if (s.Installed && s.Outdated) {
    return "installed, from an earlier Wispen (run `wispen git setup` to update it)";
  }
  if (s.Installed) return "installed";
  if (s.BlockPresent) return "broken: the hook calls a script that is missing (run `wispen git setup`)";
  if (s.ScriptExists) {
    return "broken: the script exists but the hook does not call it (run `wispen git setup`)";
  }
  return "not installed";
}

std::chrono::system_clock::time_point WindowStart(std::chrono::system_clock::time_point now) {
  return now - std::chrono::hours(24 * kOverrunDays);
}

}  // namespace

std::function<bool()> gitStdinTerminal = [] { return isTerminal(STDIN_FILENO); };
std::function<std::istream&()> gitAnswerInput = cli::StandardInput;
std::function<std::istream&()> gitHookInput = cli::StandardInput;

gitHookStart defaultStartGitHookRun(const std::string& hook, std::chrono::milliseconds budget) {
  auto run = std::make_shared<gitlink::HookRun>(hook, budget);
  auto timed = context::Context::WithTimeout(context::Context::Background(), budget);
  auto ctx = run->Start(timed);
  return {run, ctx, [timed] { timed.Cancel(); }};
}

std::function<gitHookStart(const std::string&, std::chrono::milliseconds)> startGitHookRun =
    defaultStartGitHookRun;

bool sameFile(const std::string& a, const std::string& b) {
  struct stat sa{}, sb{};
  if (::stat(a.c_str(), &sa) != 0 || ::stat(b.c_str(), &sb) != 0) return false;
  return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

std::string wispenExecutable() {
  char buf[PATH_MAX];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return {};
  const std::string self(buf, static_cast<size_t>(n));
  const std::string path_env = sys::GetenvOr("PATH");
  size_t i = 0;
  while (i <= path_env.size()) {
    size_t j = path_env.find(':', i);
    if (j == std::string::npos) j = path_env.size();
    std::string dir = path_env.substr(i, j - i);
    i = j + 1;
    if (dir.empty()) dir = ".";
    std::string candidate = gitlink::path::Join(dir, "wispen");
    if (::access(candidate.c_str(), X_OK) != 0) continue;
    struct stat st{};
    if (::stat(candidate.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    if (!gitlink::path::IsAbs(candidate)) {
      char cwd[PATH_MAX];
      if (!::getcwd(cwd, sizeof cwd)) break;
      candidate = gitlink::path::Join(cwd, candidate);
    }
    // The first wispen on the path is the one the shell would run.
    if (sameFile(candidate, self)) return gitlink::path::Clean(candidate);
    break;
  }
  return self;
}

std::string describeGitOverruns(const gitlink::BudgetOverruns& o) {
  if (!o.Last) return fmt::format("none in the last {} days", kOverrunDays);
  return fmt::format("{} hook run(s) ran out of time in the last {} days, {} cut short; last {}: {}",
                     o.Count, kOverrunDays, o.CutShort, o.Last->Timestamp, o.Last->Describe());
}

std::optional<endpoint::diagnostics::Check> gitHookBudgetCheck(
    const std::string& log_path, std::chrono::system_clock::time_point now) {
  gitlink::BudgetOverruns o = gitlink::ScanBudgetOverruns(log_path, "", WindowStart(now));
  if (!o.Last) return std::nullopt;
  endpoint::diagnostics::Check c;
  c.Name = "git_hook_budget";
  c.Target = o.Last->Repository;
  const bool cut = o.CutShort > 0;
  c.Status = cut ? "warn" : "ok";
  c.Severity = cut ? "low" : "info";
  c.Message = describeGitOverruns(o);
  c.Evidence = cut ? "git_hook_cut_short" : "git_hook_finished_late";
  if (cut) {
    c.Action =
        "run `wispen git status` in the repository to see its overruns, and `wispen git link "
        "<commit>` to link a commit the hook left unlinked";
  }
  return c;
}

Status runGitSetup(cli::Command& cmd, const std::vector<std::string>&) {
  auto ctx = context::Context::Background();
  auto repo = gitlink::OpenRepo(ctx, gitCwdFlag(cmd), std::nullopt, {});
  if (!repo) return repo.error();
  const std::string executable = wispenExecutable();
  std::optional<bool> share_notes;
  if (FlagGiven(cmd, "share-notes")) share_notes = BoolFlag(cmd, "share-notes");
  const bool sessions_given = FlagGiven(cmd, "share-sessions");
  const bool share_sessions = sessions_given && BoolFlag(cmd, "share-sessions");
  std::string visibility;
  if (share_sessions) {
    if (share_notes && !*share_notes) {
      return errors::New(
          "--share-sessions shares sessions from the pre-push hook that --share-notes installs; "
          "it cannot be combined with --share-notes=false");
    }
    const std::string typed = cmd.LookupFlag("share-visibility")->String();
    visibility = std::string(sys::TrimSpace(typed));
    for (char& c : visibility) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (visibility != "public" && visibility != "direct" && visibility != "private") {
      return errors::Errorf("--share-visibility must be public, direct or private, not {}",
                            json::Marshal(typed));
    }
    if (visibility == "public" && !BoolFlag(cmd, "yes")) {
      if (!gitStdinTerminal() || onboarding::IsCIEnvironment(onboarding::ProcessEnv)) {
        return errors::New(
            "public sharing lists every session linked to a pushed commit in Discover; pass "
            "--yes to set it up without a terminal to confirm");
      }
      cmd.ErrOrStderr().Write(
          "Share every session linked to a pushed commit publicly? Anyone can find and read them "
          "in Discover. [y/N] ");
      if (!confirmNo(gitAnswerInput())) return errors::New("nothing was changed");
    }
    share_notes = true;
  }
  gitlink::InstallResult result;
  if (Status st = gitlink::InstallHooks(ctx, executable, BoolFlag(cmd, "hooks-path"), share_notes,
                                        *repo, result);
      !st) {
    const Error& err = st.error();
    if (errors::Is(err, gitlink::ErrHooksPathSet)) {
      return Error::FromErrno(
          0,
          fmt::format(
              "{}; git runs this repository's hooks from {}, which a hook manager usually owns.\n"
              "Add this line to its post-commit hook:\n\n    {}\n\nor run `wispen git setup "
              "--hooks-path` to install into that directory anyway",
              err.Message(), result.Hooks.Dir, CallLine("post-commit")),
          &gitlink::ErrHooksPathSet);
    }
    if (errors::Is(err, gitlink::ErrNotShellHook)) {
      std::string hook = result.Foreign && !result.Foreign->Hook.empty() ? result.Foreign->Hook
                                                                         : "post-commit";
      std::string message = fmt::format(
          "{}; Wispen only edits shell hooks, so nothing was installed. Call Wispen from that {} "
          "hook instead:\n\n    {}",
          err.Message(), hook, CallLine(hook));
      if (hook == "pre-push") {
        message +=
            "\n\nor run `wispen git setup` without --share-notes to link commits without sharing "
            "them";
      }
      return Error::FromErrno(0, message, &gitlink::ErrNotShellHook);
    }
    return err;
  }
  std::string state;
  if (share_sessions) {
    if (Status st = gitlink::SetShareSessions(ctx, true, visibility, *repo); !st) return st;
    state = "on";
  } else if ((sessions_given || (share_notes && !*share_notes)) &&
             gitlink::ShareSessionsConfig(ctx, *repo).first) {
    if (Status st = gitlink::SetShareSessions(ctx, false, "", *repo); !st) return st;
    state = "off";
  }
  if (gitJSONFlag(cmd)) {
    auto v = gitcmd::ToValue(result);
    if (!v) return v.error();
    if (!state.empty()) v->Set("share_sessions", json::Value::String(state));
    return writeIndentedJSON(cmd.OutOrStdout(), *v);
  }
  std::string text;
  for (const gitlink::HookReport& r : result.Reports) {
    text += fmt::format("{:<9} {} (calls {})\n", r.Action, r.Path, gitlink::path::Base(r.Script));
  }
  if (state == "on") {
    text += fmt::format("set       {} = true, {} = {}\n", "wispen.shareSessions",
                        "wispen.shareVisibility", visibility);
  } else if (state == "off") {
    text += fmt::format("unset     {}\n", "wispen.shareSessions");
  }
  if (result.RewriteRefSet) text += fmt::format("set       notes.rewriteRef = {}\n", gitlink::kNotesRef);
  for (const std::string& r : result.FetchAdded) {
    text += fmt::format("set       remote.{}.fetch += {}\n", r, gitlink::FetchRefspec(r));
  }
  for (const std::string& r : result.FetchRemoved) {
    text += fmt::format("unset     remote.{}.fetch {}\n", r, gitlink::FetchRefspec(r));
  }
  if (share_notes && *share_notes) {
    text += fmt::format(
        "Commit links are shared: each `git push` also pushes {} to the same remote, and `git "
        "fetch` brings teammates' links.\n",
        gitlink::kNotesRef);
  }
  if (state == "on") {
    text += fmt::format(
        "Each `git push` also shares the agent sessions linked to the pushed commits to {} ({}), "
        "using your `wispen login` or WISPEN_API_KEY, and writes their links into the notes.\n",
        gitlink::ShareHost(), visibility);
  }
  text +=
      "New commits in this repository are linked to the agent sessions that wrote them.\n"
      "See them with `wispen git notes`; link an older commit with `wispen git link <commit>`.\n";
  cmd.OutOrStdout().Write(text);
  return {};
}

Status runGitRemove(cli::Command& cmd, const std::vector<std::string>&) {
  auto ctx = context::Context::Background();
  auto repo = gitlink::OpenRepo(ctx, gitCwdFlag(cmd), std::nullopt, {});
  if (!repo) return repo.error();
  gitlink::RemoveResult result;
  if (Status st = gitlink::RemoveHooks(ctx, *repo, result); !st) return st;
  if (gitJSONFlag(cmd)) {
    auto v = gitcmd::ToValue(result);
    if (!v) return v.error();
    return writeIndentedJSON(cmd.OutOrStdout(), *v);
  }
  std::string text;
  for (const gitlink::HookReport& r : result.Reports) {
    text += fmt::format("{:<9} {}\n", r.Action, r.Path);
  }
  if (result.RewriteRefRemoved) {
    text += fmt::format("unset     notes.rewriteRef = {}\n", gitlink::kNotesRef);
  }
  if (result.ShareSessionsRemoved) text += "unset     wispen.shareSessions\n";
  for (const std::string& r : result.FetchRemoved) {
    text += fmt::format("unset     remote.{}.fetch {}\n", r, gitlink::FetchRefspec(r));
  }
  text += fmt::format("Links already written stay in {}.\n", gitlink::kNotesRef);
  cmd.OutOrStdout().Write(text);
  return {};
}

Status runGitStatus(cli::Command& cmd, const std::vector<std::string>&) {
  auto ctx = context::Context::Background();
  auto repo = gitlink::OpenRepo(ctx, gitCwdFlag(cmd), std::nullopt, {});
  if (!repo) return repo.error();
  gitlink::HooksStatus status;
  if (Status st = gitlink::HookStatus(ctx, *repo, status); !st) return st;
  gitlink::BudgetOverruns overruns =
      gitlink::ScanBudgetOverruns(gitRuntimeLog(""), repo->Root, WindowStart(sys::Now()));
  if (gitJSONFlag(cmd)) {
    json::Value v = json::Value::Object();
    auto hooks = gitcmd::ToValue(status.Hooks);
    if (!hooks) return hooks.error();
    v.Set("hooks", std::move(*hooks));
    auto states = gitcmd::ToValue(status.States);
    if (!states) return states.error();
    v.Set("states", std::move(*states));
    v.Set("rewrite_ref", json::Value::Bool(status.RewriteRef));
    v.Set("sharing", json::Value::Bool(status.Sharing));
    if (!status.FetchRemotes.empty()) {
      auto remotes = gitcmd::ToValue(status.FetchRemotes);
      if (!remotes) return remotes.error();
      v.Set("fetch_remotes", std::move(*remotes));
    }
    v.Set("share_sessions", json::Value::Bool(status.ShareSessions));
    if (!status.ShareVisibility.empty()) {
      v.Set("share_visibility", json::Value::String(status.ShareVisibility));
    }
    v.Set("installed", json::Value::Bool(status.Installed()));
    auto budget = gitcmd::ToValue(gitlink::ViewOf(overruns));
    if (!budget) return budget.error();
    v.Set("budget_overruns", std::move(*budget));
    return writeIndentedJSON(cmd.OutOrStdout(), v);
  }
  std::string text = fmt::format("repository  {}\nhooks       {}\n", repo->Root, status.Hooks.Dir);
  if (!status.Hooks.HooksPath.empty()) {
    text += fmt::format("            (core.hooksPath = {})\n", status.Hooks.HooksPath);
  }
  for (const gitlink::HookState& s : status.States) {
    text += fmt::format("{:<11} {}\n", s.Hook, StateText(s));
  }
  text += fmt::format("rewriteRef  {}\n", status.RewriteRef ? "set" : "not set");
  text += fmt::format("sharing     {}\n", status.Sharing
                                                ? "on: pushes share links"
                                                : "off (`wispen git setup --share-notes` turns it on)");
  for (const std::string& r : status.FetchRemotes) {
    text += fmt::format("            fetches from {} bring its links\n", r);
  }
  if (status.ShareSessions) {
    text += fmt::format("sessions    on: pushes share linked sessions to {} ({})\n",
                        gitlink::ShareHost(),
                        status.ShareVisibility.empty() ? "direct" : status.ShareVisibility);
  } else {
    text += "sessions    off (`wispen git setup --share-sessions` turns it on)\n";
  }
  text += fmt::format("overruns    {}\n", describeGitOverruns(overruns));
  cmd.OutOrStdout().Write(text);
  return {};
}

}  // namespace wispen::cmd
