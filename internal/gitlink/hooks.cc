// Installing, reporting and removing the marked hook blocks and their
// scripts, the rewrite-ref setting and the replay test.
#include "internal/gitlink/hooks.h"

#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "internal/gitlink/notes.h"
#include "lib/regex/regex.h"
#include "lib/shell/quote.h"
#include "lib/sys/sys.h"

#ifndef WISPEN_SHARE_HOST
#define WISPEN_SHARE_HOST "app.wispen.dev"
#endif

namespace wispen::gitlink {

namespace {

constexpr mode_t kExecMode = 0755;

std::string_view Description(std::string_view hook) {
  if (hook == "post-commit") return "links the new commit to the agent sessions that wrote it.";
  if (hook == "post-rewrite") return "tidies the Wispen note on commits an amend or rebase rewrote.";
  return "shares refs/notes/wispen with the remote being pushed to (and, with --share-sessions, "
         "the linked sessions).";
}

// Single quotes around the text, each quote inside written as '\''.
std::string ShellSingleQuote(std::string_view text) {
  return shell::SingleQuote(text);
}

std::string HookPath(std::string_view dir, std::string_view hook) {
  return path::Join(dir, hook);
}
std::string ScriptPath(std::string_view dir, std::string_view hook) {
  return path::Join(dir, fmt::format("wispen-{}", hook));
}

bool HoldsBlock(std::string_view content) { return content.find(kHookBegin) != std::string::npos; }

bool FileExists(const std::string& p) {
  struct stat st{};
  return ::lstat(p.c_str(), &st) == 0;
}

// The file's bytes; nothing (no error) when it does not exist.
errors::Result<std::optional<std::string>> ReadHook(const std::string& p) {
  auto bytes = sys::ReadFile(p);
  if (!bytes) {
    if (errors::Is(bytes.error(), sys::ErrNotExist)) return std::optional<std::string>();
    return bytes.error();
  }
  return std::optional<std::string>(std::move(*bytes));
}

Status Chmod(const std::string& p) {
  if (::chmod(p.c_str(), kExecMode) != 0) return sys::ErrnoError(errno, "chmod", p);
  return {};
}

std::string_view FirstLine(std::string_view content) {
  size_t nl = content.find('\n');
  return nl == std::string_view::npos ? content : content.substr(0, nl);
}

// The relative answer of "rev-parse --git-path <name>" joined onto the root.
std::string GitPathAbs(const Repo& repo, const std::string& out) {
  std::string p(sys::TrimSpace(out));
  if (!path::IsAbs(p)) p = path::Join(repo.Root, p);
  return path::Clean(p);
}

errors::Result<HookReport> installHook(const std::string& dir, std::string_view hook,
                                       std::string_view executable) {
  HookReport r{std::string(hook), HookPath(dir, hook), ScriptPath(dir, hook), ""};
  if (Status st = detail::writeExecutable(r.Script, detail::hookScript(hook, executable)); !st) {
    return st.error();
  }
  auto old = ReadHook(r.Path);
  if (!old) return old.error();
  const std::string block = detail::hookBlock(hook);
  std::string next;
  if (!*old || sys::TrimSpace(**old).empty()) {
    r.Action = "created";
    next = "#!/bin/sh\n" + block;
  } else if (!HoldsBlock(**old)) {
    r.Action = "added";
    next = detail::insertBlock(**old, block);
  } else {
    r.Action = "updated";
    next = detail::insertBlock(detail::removeBlock(**old), block);
    if (next == **old) r.Action = "unchanged";
  }
  if (r.Action == "unchanged") {
    if (Status st = Chmod(r.Path); !st) return st.error();
    return r;
  }
  if (Status st = detail::writeExecutable(r.Path, next); !st) return st.error();
  return r;
}

errors::Result<HookReport> removeHook(const std::string& dir, std::string_view hook) {
  HookReport r{std::string(hook), HookPath(dir, hook), ScriptPath(dir, hook), "absent"};
  if (::unlink(r.Script.c_str()) == 0) {
    r.Action = "removed";
  } else if (errno != ENOENT) {
    return sys::ErrnoError(errno, "remove", r.Script);
  }
  auto content = ReadHook(r.Path);
  if (!content) return content.error();
  if (*content && HoldsBlock(**content)) {
    std::string rest = detail::removeBlock(**content);
    if (detail::onlyShebang(rest)) {
      if (::unlink(r.Path.c_str()) != 0 && errno != ENOENT) {
        return sys::ErrnoError(errno, "remove", r.Path);
      }
    } else if (Status st = detail::writeExecutable(r.Path, rest); !st) {
      return st.error();
    }
    r.Action = "removed";
  }
  return r;
}

bool hookPresent(const std::string& dir, std::string_view hook) {
  auto content = sys::ReadFile(HookPath(dir, hook));
  if (content && HoldsBlock(*content)) return true;
  return FileExists(ScriptPath(dir, hook));
}

errors::Result<bool> hasRewriteRef(const context::Context& ctx, const Repo& repo) {
  auto out = repo.Git.Run(ctx, std::nullopt, {"config", "--local", "--get-all", "notes.rewriteRef"});
  if (!out) {
    if (IsGitError(out.error())) return false;
    return out.error();
  }
  std::string_view rest = *out;
  while (true) {
    size_t nl = rest.find('\n');
    if (sys::TrimSpace(rest.substr(0, nl)) == kNotesRef) return true;
    if (nl == std::string_view::npos) return false;
    rest.remove_prefix(nl + 1);
  }
}

errors::Result<bool> ensureRewriteRef(const context::Context& ctx, const Repo& repo) {
  auto has = hasRewriteRef(ctx, repo);
  if (!has) return has.error();
  if (*has) return false;
  auto added = repo.Git.Run(ctx, std::nullopt,
                            {"config", "--local", "--add", "notes.rewriteRef", std::string(kNotesRef)});
  if (!added) return added.error();
  return true;
}

errors::Result<bool> removeRewriteRef(const context::Context& ctx, const Repo& repo) {
  auto has = hasRewriteRef(ctx, repo);
  if (!has) return has.error();
  if (!*has) return false;
  auto out = repo.Git.Run(ctx, std::nullopt,
                          {"config", "--local", "--unset-all", "notes.rewriteRef",
                           "^" + regex::QuoteMeta(kNotesRef) + "$"});
  if (!out) return out.error();
  return true;
}

}  // namespace

std::string_view ShareHost() { return WISPEN_SHARE_HOST; }

Error ForeignHookError::ToError() const {
  return Error::FromErrno(0, fmt::format("{}: {} ({})", Path, ErrNotShellHook.text, Shebang),
                          &ErrNotShellHook);
}

bool HooksStatus::Installed() const {
  size_t core = 0;
  for (const HookState& s : States) {
    if (s.Hook == "pre-push") continue;
    if (!s.Installed) return false;
    ++core;
  }
  return core == kCoreHookCount;
}

namespace detail {

std::string hookBlock(std::string_view hook) {
  const std::string script = fmt::format("wispen-{}", hook);
  if (hook == "post-commit") {
    return fmt::format(
        "{}\n"
        "if [ -x \"$(git rev-parse --git-path hooks)/{}\" ]; then\n"
        "  \"$(git rev-parse --git-path hooks)/{}\" \"$@\"\n"
        "fi\n"
        "{}\n",
        kHookBegin, script, script, kHookEnd);
  }
  std::string run =
      "    WISPEN_HOOK_STDIN=1 \"$wispen_hook\" \"$@\" <\"$wispen_stdin\"\n";
  if (hook == "pre-push") {
    run =
        "    if [ \"$(git config --local --get wispen.shareSessions 2>/dev/null)\" = \"true\" ]; "
        "then\n"
        "      WISPEN_HOOK_STDIN=1 \"$wispen_hook\" \"$@\" <\"$wispen_stdin\"\n"
        "    else\n"
        "      \"$wispen_hook\" \"$@\" </dev/null\n"
        "    fi\n";
  }
  return fmt::format(
      "{}\n"
      "wispen_hook=\"$(git rev-parse --git-path hooks)/{}\"\n"
      "if [ -x \"$wispen_hook\" ]; then\n"
      "  wispen_stdin=\"$(mktemp \"${{TMPDIR:-/tmp}}/wispen-hook.XXXXXX\" 2>/dev/null)\" || "
      "wispen_stdin=\"\"\n"
      "  if [ -n \"$wispen_stdin\" ]; then\n"
      "    trap 'rm -f \"$wispen_stdin\"' EXIT\n"
      "    cat >\"$wispen_stdin\" || :\n"
      "{}"
      "    exec 0<\"$wispen_stdin\"\n"
      "    rm -f \"$wispen_stdin\"\n"
      "    trap - EXIT\n"
      "  else\n"
      "    \"$wispen_hook\" \"$@\" </dev/null\n"
      "  fi\n"
      "fi\n"
      "unset wispen_hook wispen_stdin\n"
      "{}\n",
      kHookBegin, script, run, kHookEnd);
}

std::string hookScript(std::string_view hook, std::string_view executable) {
  std::string note =
      "Reads the local runtime log and writes a git note; never touches the network or fails the "
      "commit.";
  std::string call = fmt::format("\"$wispen_bin\" git hook {} \"$@\" >/dev/null 2>&1", hook);
  if (hook == "post-commit") {
    call = "\"$wispen_bin\" git hook post-commit </dev/null >/dev/null 2>&1";
  } else if (hook == "pre-push") {
    note = fmt::format(
        "Pushes only Wispen's notes ref, only to this push's remote, and never fails the push. "
        "With --share-sessions it also shares the linked sessions to {}.",
        ShareHost());
    call = "\"$wispen_bin\" git hook pre-push \"$@\" >/dev/null";
  }
  return fmt::format(
      "#!/bin/sh\n"
      "# Wispen {} hook: {}\n"
      "# Installed by: wispen git setup    Removed by: wispen git remove\n"
      "# {}\n"
      "[ \"${{WISPEN_GIT_HOOKS:-1}}\" = \"0\" ] && exit 0\n"
      "wispen_bin={}\n"
      "[ -n \"$wispen_bin\" ] && [ -x \"$wispen_bin\" ] || wispen_bin=\"$(command -v wispen "
      "2>/dev/null)\" || exit 0\n"
      "{}\n"
      "exit 0\n",
      hook, Description(hook), note, ShellSingleQuote(executable), call);
}

std::string insertBlock(std::string_view content, std::string_view block) {
  if (content.size() < 2 || !content.starts_with("#!")) {
    return fmt::format("#!/bin/sh\n{}{}", block, content);
  }
  size_t nl = content.find('\n');
  if (nl == std::string_view::npos) return fmt::format("{}\n{}", content, block);
  return fmt::format("{}\n{}{}", content.substr(0, nl), block, content.substr(nl + 1));
}

std::string removeBlock(std::string_view content) {
  size_t begin = content.find(kHookBegin);
  if (begin == std::string_view::npos) return std::string(content);
  size_t end = content.find(kHookEnd, begin);
  if (end == std::string_view::npos) return std::string(content);
  end += kHookEnd.size();
  if (end < content.size() && content[end] == '\n') ++end;
  return fmt::format("{}{}", content.substr(0, begin), content.substr(end));
}

bool blockOutdated(std::string_view content, std::string_view hook) {
  size_t begin = content.find(kHookBegin);
  if (begin == std::string_view::npos) return false;
  size_t end = content.find(kHookEnd, begin);
  if (end == std::string_view::npos) return true;
  std::string found(content.substr(begin, end + kHookEnd.size() - begin));
  found += '\n';
  return found != hookBlock(hook);
}

bool onlyShebang(std::string_view content) {
  while (true) {
    size_t nl = content.find('\n');
    std::string_view line = sys::TrimSpace(content.substr(0, nl));
    if (!line.empty() && !line.starts_with("#!")) return false;
    if (nl == std::string_view::npos) return true;
    content.remove_prefix(nl + 1);
  }
}

bool shellShebang(std::string_view first_line) {
  static const regex::Regex re =
      *regex::Regex::Compile(R"(^#!\s*(/usr/bin/env\s+(-S\s+)?)?(\S*/)?(sh|bash|dash|zsh|ksh|ash)(\s|$))");
  return re.MatchString(first_line);
}

Status checkHookEditable(const std::string& p) {
  auto content = ReadHook(p);
  if (!content) return content.error();
  if (!*content) return {};
  const std::string& c = **content;
  if (sys::TrimSpace(c).empty() || HoldsBlock(c)) return {};
  std::string_view first = FirstLine(c);
  if (first.size() < 2 || !first.starts_with("#!") || shellShebang(first)) return {};
  return ForeignHookError{"", p, std::string(sys::TrimSpace(first))}.ToError();
}

Status writeExecutable(const std::string& p, std::string_view content) {
  const std::string tmp = p + ".wispen-tmp";
  if (Status st = sys::WriteFile(tmp, content, kExecMode); !st) return st;
  if (Status st = Chmod(tmp); !st) {
    ::unlink(tmp.c_str());
    return st;
  }
  if (std::rename(tmp.c_str(), p.c_str()) != 0) {
    Error err = sys::ErrnoError(errno, "rename", tmp);
    ::unlink(tmp.c_str());
    return err;
  }
  return {};
}

}  // namespace detail

errors::Result<HooksLocation> ResolveHooks(const context::Context& ctx, const Repo& repo) {
  auto out = repo.Git.Run(ctx, std::nullopt, {"rev-parse", "--git-path", "hooks"});
  if (!out) return out.error();
  HooksLocation loc;
  loc.Dir = GitPathAbs(repo, *out);
  auto hp = repo.Git.Run(ctx, std::nullopt, {"config", "--get", "core.hooksPath"});
  if (hp) loc.HooksPath = std::string(sys::TrimSpace(*hp));
  return loc;
}

Status InstallHooks(const context::Context& ctx, std::string_view executable, bool use_hooks_path,
                    std::optional<bool> share_notes, const Repo& repo, InstallResult& result) {
  result = InstallResult{};
  auto loc = ResolveHooks(ctx, repo);
  if (!loc) return loc.error();
  result.Hooks = *loc;
  const std::string& dir = loc->Dir;
  if (!loc->HooksPath.empty() && !use_hooks_path) {
    return Error::FromErrno(0, fmt::format("{} to {}", ErrHooksPathSet.text, loc->HooksPath),
                            &ErrHooksPathSet);
  }
  if (Status st = sys::MkdirAll(dir, kExecMode); !st) return st;
  std::vector<std::string_view> hooks{kManagedHooks[0], kManagedHooks[1]};
  if (share_notes.value_or(false)) {
    hooks.push_back("pre-push");
  } else if (!share_notes && hookPresent(dir, "pre-push") &&
             detail::checkHookEditable(HookPath(dir, "pre-push"))) {
    hooks.push_back("pre-push");
  }
  for (std::string_view hook : hooks) {
    const std::string p = HookPath(dir, hook);
    Status st = detail::checkHookEditable(p);
    if (st) continue;
    if (errors::Is(st.error(), ErrNotShellHook)) {
      auto content = sys::ReadFile(p);
      std::string first = content ? std::string(sys::TrimSpace(FirstLine(*content))) : "";
      result.Foreign = ForeignHookError{std::string(hook), p, first};
      return st.error();
    }
    return errors::Wrap(st.error(), "{}", p);
  }
  for (std::string_view hook : hooks) {
    auto report = installHook(dir, hook, executable);
    if (!report) return report.error();
    result.Reports.push_back(std::move(*report));
  }
  auto set = ensureRewriteRef(ctx, repo);
  if (!set) return set.error();
  result.RewriteRefSet = *set;
  if (share_notes && *share_notes) {
    auto remotes = Remotes(ctx, repo);
    if (!remotes) return remotes.error();
    auto added = ConfigureFetch(ctx, *remotes, repo);
    if (!added) return added.error();
    result.FetchAdded = std::move(*added);
  } else if (share_notes) {
    auto removed = removeHook(dir, "pre-push");
    if (!removed) return removed.error();
    if (removed->Action == "removed") result.Reports.push_back(std::move(*removed));
    auto unset = UnconfigureFetch(ctx, repo);
    if (!unset) return unset.error();
    result.FetchRemoved = std::move(*unset);
  }
  return {};
}

Status RemoveHooks(const context::Context& ctx, const Repo& repo, RemoveResult& result) {
  result = RemoveResult{};
  auto loc = ResolveHooks(ctx, repo);
  if (!loc) return loc.error();
  result.Hooks = *loc;
  for (std::string_view hook : kManagedHooks) {
    auto report = removeHook(loc->Dir, hook);
    if (!report) return report.error();
    if (hook == "pre-push" && report->Action == "absent") continue;
    result.Reports.push_back(std::move(*report));
  }
  auto unset = UnconfigureFetch(ctx, repo);
  if (!unset) return unset.error();
  result.FetchRemoved = std::move(*unset);
  if (ShareSessionsConfig(ctx, repo).first) {
    if (Status st = SetShareSessions(ctx, false, "", repo); !st) return st;
    result.ShareSessionsRemoved = true;
  }
  auto removed = removeRewriteRef(ctx, repo);
  if (!removed) return removed.error();
  result.RewriteRefRemoved = *removed;
  return {};
}

Status HookStatus(const context::Context& ctx, const Repo& repo, HooksStatus& status) {
  status = HooksStatus{};
  auto loc = ResolveHooks(ctx, repo);
  if (!loc) return loc.error();
  status.Hooks = *loc;
  for (std::string_view hook : kManagedHooks) {
    HookState s;
    s.Hook = std::string(hook);
    auto content = sys::ReadFile(HookPath(loc->Dir, hook));
    if (content) {
      s.BlockPresent = HoldsBlock(*content);
      s.Outdated = detail::blockOutdated(*content, hook);
    }
    s.ScriptExists = FileExists(ScriptPath(loc->Dir, hook));
    s.Installed = s.BlockPresent && s.ScriptExists;
    if (hook == "pre-push") {
      status.Sharing = s.Installed;
      if (!s.BlockPresent && !s.ScriptExists) continue;
    }
    status.States.push_back(std::move(s));
  }
  if (auto remotes = Remotes(ctx, repo)) {
    for (const std::string& r : *remotes) {
      auto has = detail::hasFetchRefspec(ctx, r, repo);
      if (has && *has) status.FetchRemotes.push_back(r);
    }
  }
  auto [on, visibility] = ShareSessionsConfig(ctx, repo);
  status.ShareSessions = on;
  status.ShareVisibility = visibility;
  auto rewrite = hasRewriteRef(ctx, repo);
  if (!rewrite) return rewrite.error();
  status.RewriteRef = *rewrite;
  return {};
}

bool ReplayInProgress(const context::Context& ctx, const Repo& repo) {
  if (auto subject = repo.Git.Run(ctx, std::nullopt, {"reflog", "-1", "--format=%gs", "HEAD", "--"})) {
    for (std::string_view prefix : {"cherry-pick", "revert", "rebase", "pull --rebase", "am:",
                                    "commit (cherry-pick)", "commit (revert)"}) {
      if (std::string_view(*subject).starts_with(prefix)) return true;
    }
  }
  for (const char* name : {"rebase-merge", "rebase-apply", "CHERRY_PICK_HEAD", "REVERT_HEAD",
                           "sequencer"}) {
    auto out = repo.Git.Run(ctx, std::nullopt, {"rev-parse", "--git-path", name});
    if (!out) continue;
    if (FileExists(GitPathAbs(repo, *out))) return true;
  }
  auto message = repo.Git.Run(ctx, std::nullopt, {"show", "-s", "--no-notes", "--format=%B", "HEAD", "--"});
  if (message && std::string_view(*message).starts_with("Revert ")) {
    static const regex::Regex re =
        *regex::Regex::Compile(R"((?m)^This reverts commit [0-9a-f]{7,64}\.?$)");
    if (re.MatchString(*message)) return true;
  }
  return false;
}

}  // namespace wispen::gitlink
