// `wispen git`: linking commits to the agent sessions that wrote them. The
// group with its commands and shared flags, `git link` and `git notes`, and
// the pieces the other git commands share: the runtime-log resolution, the
// recording of link events, the allowed share hosts and the share URLs the
// runtime log already knows. Replaceable hooks let tests swap the sign-in
// loader.
#pragma once

#include <chrono>
#include <functional>
#include <istream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/account/account.h"
#include "internal/endpoint/diagnostics/diagnostics.h"
#include "internal/gitlink/attribution.h"
#include "internal/gitlink/budget.h"
#include "lib/cli/cli.h"
#include "lib/context/context.h"
#include "lib/errors/errors.h"

namespace wispen::cmd {

std::unique_ptr<cli::Command> NewGitCommand();

// The stored cloud sign-in, read when share hosts are allowed (replaceable).
extern std::function<Result<account::Session>()> gitLoadSession;

// The shared flags as the running command sees them ("" / false when the
// command does not offer them).
std::string gitCwdFlag(const cli::Command& cmd);
bool gitJSONFlag(const cli::Command& cmd);
std::string gitLogPathFlag(const cli::Command& cmd);
// The effective runtime log for a `--log-path` value (user mode).
std::string gitRuntimeLog(const std::string& log_path);

Status runGitLink(cli::Command& cmd, const std::vector<std::string>& args);
Status runGitNotes(cli::Command& cmd, const std::vector<std::string>& args);

// The text form of a link result.
void printGitLinkResult(cli::Writer& out, const gitlink::Result& result);
// The first `n` names joined by ", ", then ", +K more" for the rest.
std::string summarizeFiles(const std::vector<std::string>& files, size_t n);
// Appends the link events of a result that wrote its note to the runtime
// log (`log_path` as the --log-path flag gives it); nothing for a dry run,
// an unchanged note or no added link. The first append error is returned.
Status recordLinkEvents(const context::Context& ctx, const gitlink::Repo& repo,
                        const std::string& log_path, const gitlink::Result& result);
// Allows the https hosts of the sign-in address and of the stored sign-in
// as share hosts.
void gitAllowShareHosts();
// The canonical harness name (the harness itself when that is empty), "/"
// and the session id.
std::string gitShareKey(const std::string& harness, const std::string& session_id);
// The share URLs the live runtime log records ("session.shared" events),
// by share key; the later of two wins. Unreadable log: empty.
std::map<std::string, std::string> localShareURLs(const std::string& log_path);
// A lookup for Attribute: on its first call it allows the share hosts and
// reads localShareURLs once.
gitlink::ShareURLFunc gitShareURLLookup(const std::string& log_path);
// The time in the local time zone as "2006-01-02 15:04:05".
std::string gitLocalTime(const gitlink::Stamp& t);

// ---- hooks: setup, remove, status and the hook entry points ---------------

// The budgets of post-commit and post-rewrite, and of pre-push.
inline constexpr std::chrono::milliseconds gitHookBudget{3000};
inline constexpr std::chrono::milliseconds gitPrePushBudget{10000};

// A started hook run: its account, the context its work runs under (the
// budget's deadline and the spawn counter) and the cancel of that deadline.
struct gitHookStart {
  std::shared_ptr<gitlink::HookRun> run;
  context::Context ctx;
  std::function<void()> cancel;
};
gitHookStart defaultStartGitHookRun(const std::string& hook, std::chrono::milliseconds budget);
extern std::function<gitHookStart(const std::string&, std::chrono::milliseconds)> startGitHookRun;

// Whether standard input is a terminal, and the answer stream of setup's
// public-sharing question (replaceable).
extern std::function<bool()> gitStdinTerminal;
extern std::function<std::istream&()> gitAnswerInput;
// The hook entry points' standard input (replaceable).
extern std::function<std::istream&()> gitHookInput;

Status runGitSetup(cli::Command& cmd, const std::vector<std::string>& args);
Status runGitRemove(cli::Command& cmd, const std::vector<std::string>& args);
Status runGitStatus(cli::Command& cmd, const std::vector<std::string>& args);
Status runGitHookPostCommit(cli::Command& cmd, const std::vector<std::string>& args);
Status runGitHookPostRewrite(cli::Command& cmd, const std::vector<std::string>& args);

// The post-commit work: the link result and the repository root ("" when it
// did not open); no result for a replay or when a step failed.
std::optional<gitlink::Result> gitPostCommit(const context::Context& ctx, gitlink::HookRun& run,
                                             const std::string& cwd, const std::string& log_flag,
                                             std::string& root);
// The closing step of every hook entry point: records a spent budget and
// appends the budget event of an overrun to the runtime log.
void finishGitHook(const context::Context& ctx, gitlink::HookRun& run, const std::string& root,
                   const std::string& log_flag);
// The path written into the hook scripts: wispen's place on the search path
// when that is this executable, else this executable's path ("" unknown).
std::string wispenExecutable();
// Both paths can be examined and name one file.
bool sameFile(const std::string& a, const std::string& b);
// The overruns line of status and the doctor's message.
std::string describeGitOverruns(const gitlink::BudgetOverruns& o);
// The doctor's git_hook_budget check over the log for the seven days before
// `now`; none without an overrun.
std::optional<endpoint::diagnostics::Check> gitHookBudgetCheck(
    const std::string& log_path, std::chrono::system_clock::time_point now);

// ---- notes push and fetch, pre-push ----------------------------------------

Status runGitNotesPush(cli::Command& cmd, const std::vector<std::string>& args);
Status runGitNotesFetch(cli::Command& cmd, const std::vector<std::string>& args);
Status runGitHookPrePush(cli::Command& cmd, const std::vector<std::string>& args);
// The upstream remote of the current branch, else "origin".
std::string defaultRemote(const context::Context& ctx, const gitlink::Git& git);
// At most 1 MiB of the hook's input, trimmed; "" without a reader.
std::string readHookStdin(std::istream* in);
// The notes push of the pre-push hook (replaceable).
extern std::function<errors::Result<gitlink::PushResult>(
    const context::Context&, std::string_view, const gitlink::Repo&)>
    gitPushNotes;

// ---- sharing linked sessions on push ---------------------------------------

// Kept back from sharing for pushing the notes, and for writing the URLs.
inline constexpr std::chrono::milliseconds gitPushReserve{3000};
inline constexpr std::chrono::milliseconds gitNoteReserve{1000};

// Shares the sessions linked to the pushed commits and writes their URLs
// into the notes; whether it ran out of time, and the first error.
std::pair<bool, Status> gitShareSessionsOnPush(const cli::Command& cmd,
                                               const context::Context& ctx,
                                               const std::string& remote,
                                               const std::string& input,
                                               const std::string& visibility,
                                               const gitlink::Repo& repo);
// A context with the values of `ctx` but not its end: its timeout is the
// time `ctx` has left less `reserve`, at least `minimum`.
std::pair<context::Context, std::function<void()>> gitShareAfterContext(
    const context::Context& ctx, std::chrono::milliseconds reserve,
    std::chrono::milliseconds minimum);

}  // namespace wispen::cmd
