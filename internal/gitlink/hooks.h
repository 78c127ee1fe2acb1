// The git hooks through which git drives commit linking: one marked block in
// each managed hook file (post-commit, post-rewrite and, with notes sharing,
// pre-push) that calls a script of this system beside it, installed, reported
// and removed without touching the user's own lines; the notes.rewriteRef
// setting; and the test whether git is replaying commits.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/gitlink/gitlink.h"

namespace wispen::gitlink {

inline constexpr errors::Sentinel ErrHooksPathSet{"core.hooksPath is set"};
inline constexpr errors::Sentinel ErrNotShellHook{"existing hook is not a shell script"};

inline constexpr std::string_view kHookBegin = "# >>> wispen git hooks (do not edit)";
inline constexpr std::string_view kHookEnd = "# <<< wispen git hooks";

// The managed hooks in their fixed order; the first two are always installed.
inline constexpr std::string_view kManagedHooks[] = {"post-commit", "post-rewrite", "pre-push"};
inline constexpr size_t kCoreHookCount = 2;

// The public host of the cloud's share pages (a build setting).
std::string_view ShareHost();

struct HooksLocation {
  std::string Dir;        // the hooks directory, cleaned and absolute
  std::string HooksPath;  // core.hooksPath, trimmed; "" when unset
};

struct HookReport {
  std::string Hook;
  std::string Path;    // the hook file
  std::string Script;  // the hook's own script
  // "created", "added", "updated", "unchanged" on install; "absent",
  // "removed" on removal.
  std::string Action;
};

// A hook file whose shebang names another interpreter than a shell.
struct ForeignHookError {
  std::string Hook;     // filled in by InstallHooks
  std::string Path;     // the hook file
  std::string Shebang;  // its first line, trimmed
  // "<path>: existing hook is not a shell script (<shebang>)", matching
  // ErrNotShellHook.
  Error ToError() const;
};

struct InstallResult {
  HooksLocation Hooks;
  std::vector<HookReport> Reports;
  bool RewriteRefSet = false;
  std::vector<std::string> FetchAdded;
  std::vector<std::string> FetchRemoved;
  // Not written as JSON: the refused hook when the error is ErrNotShellHook.
  std::optional<ForeignHookError> Foreign;
};

struct RemoveResult {
  HooksLocation Hooks;
  std::vector<HookReport> Reports;
  bool RewriteRefRemoved = false;
  std::vector<std::string> FetchRemoved;
  bool ShareSessionsRemoved = false;
};

struct HookState {
  std::string Hook;
  bool Installed = false;  // block present and script exists
  bool BlockPresent = false;
  bool ScriptExists = false;
  bool Outdated = false;  // the block differs from the one this version writes
};

// The state of a repository's hooks (named so as not to hide the error
// type Status).
struct HooksStatus {
  HooksLocation Hooks;
  std::vector<HookState> States;
  bool RewriteRef = false;
  bool Sharing = false;  // the pre-push hook is installed
  std::vector<std::string> FetchRemotes;
  bool ShareSessions = false;
  std::string ShareVisibility;

  // Every listed core hook installed, and both listed.
  bool Installed() const;
};


// The hooks directory git runs hooks from (core.hooksPath and linked work
// trees followed) and the value of core.hooksPath in any scope ("" unset).
errors::Result<HooksLocation> ResolveHooks(const context::Context& ctx, const Repo& repo);

// Installs the managed hooks with `executable` written into the scripts.
// `use_hooks_path` allows a set core.hooksPath; `share_notes` absent leaves
// notes sharing as it is, true turns it on, false off. Every hook file is
// checked before any is written. An error comes back with the result as far
// as it got (`result` is filled in either way).
Status InstallHooks(const context::Context& ctx, std::string_view executable, bool use_hooks_path,
                    std::optional<bool> share_notes, const Repo& repo, InstallResult& result);
// Takes out every block and script, the notes fetch refspecs, session sharing
// and the rewrite ref; an error comes back with the result as far as it got.
Status RemoveHooks(const context::Context& ctx, const Repo& repo, RemoveResult& result);
// The state of the hooks and sharing settings; an error of the rewrite-ref
// read comes back with the status filled.
Status HookStatus(const context::Context& ctx, const Repo& repo, HooksStatus& status);

// Whether git is replaying commits (rebase, cherry-pick, revert, am), or
// HEAD is a revert; git failures count as no.
bool ReplayInProgress(const context::Context& ctx, const Repo& repo);

namespace detail {
// The marked block this version writes for `hook`.
std::string hookBlock(std::string_view hook);
// The nine-line script of `hook` calling `executable`.
std::string hookScript(std::string_view hook, std::string_view executable);
std::string insertBlock(std::string_view content, std::string_view block);
std::string removeBlock(std::string_view content);
bool blockOutdated(std::string_view content, std::string_view hook);
bool onlyShebang(std::string_view content);
bool shellShebang(std::string_view first_line);
Status checkHookEditable(const std::string& path);
Status writeExecutable(const std::string& path, std::string_view content);
}  // namespace detail

}  // namespace wispen::gitlink
