// The wispen command tree's root: process entry and exit, the persistent
// pre-run every command passes through (scheduled-job environment, analytics
// start, stored sign-in identification), the root splash, and the helpers
// command handlers share (terminal and colour decisions). Analytics, sign-in
// and release checks are reached only through the replaceable hooks below.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "lib/cli/cli.h"
#include "lib/errors/errors.h"
#include "lib/sys/sys.h"

namespace wispen::cmd {

// Builds the whole command tree rooted at "wispen".
std::unique_ptr<cli::Command> NewRootCommand();

// The process entry: arms the stack-dump timer, runs the tree with the
// process arguments and, on failure, ends the process through exitProcess
// with the error's exit status (1 unless an exit-status error is in the
// chain). On success closes analytics and returns (status 0).
void Execute(int argc, char** argv);
// Execute over a given tree and arguments (without the program name).
void executeRoot(cli::Command& root, const std::vector<std::string>& args);

// Closes analytics, then ends the process with `code`. Everything that must
// end the process early calls this instead of exiting itself.
void defaultExitProcess(int code);
extern std::function<void(int)> exitProcess;

// The root's persistent pre-run: applies the scheduled-job environment, then,
// when telemetry applies, starts analytics and (except for login/logout)
// identifies a stored sign-in. Never fails the command.
Status startTelemetry(cli::Command& cmd, const std::vector<std::string>& args);
// False for the hidden "__" completion helpers, "completion" and anything
// under "git hook"; else true.
bool telemetryApplies(const cli::Command& cmd);
// "system" when the command's --system flag is "true" or the process runs as
// the superuser, else "user".
std::string telemetryInstallMode(const cli::Command& cmd);
// Whether the analytics notice may be shown for this command.
bool defaultTelemetryNoticeAllowed(const cli::Command& cmd);
extern std::function<bool(const cli::Command&)> telemetryNoticeAllowed;
// When analytics are on and a signed-in, unexpired account with an e-mail is
// stored, identifies the analytics user with it. Reports nothing.
void identifyStoredSignIn();

// Gives a scheduled command the hidden --job-env flag.
void addJobEnvFlag(cli::Command& cmd);
// Applies the file named by --job-env (trimmed; empty or absent: nothing). A
// file that cannot be used prints "wispen: scheduled job environment not
// applied: <error>" on the command's error writer and the command goes on.
void applyScheduledJobEnv(cli::Command& cmd);

// True when `fd` is an interactive terminal; false for no file (fd < 0).
bool isTerminal(int fd);
// False when NO_COLOR is non-empty or TERM is "dumb"; else true only when the
// writer is an open file that is a terminal.
bool shouldUseColor(const cli::Writer& writer);

// Arms the stack-dump timer from WISPEN_DEBUG_STACKS_AFTER (a positive
// duration): once that much time has passed, the stacks of the process's
// threads are written on `writer` once. Returns whether a timer was armed.
// `writer` must stay valid for the life of the process.
bool startDebugStackTimer(cli::Writer& writer);

// The splash of `wispen` without a subcommand: banner, example commands and
// the root's usage, on standard output unless the command's output was set.
void printRootSplash(cli::Command& cmd);

// --- Replaceable hooks to other subsystems (no-ops where those have not landed). ---

// Settings for starting analytics. Null functions mean the process's own.
struct AnalyticsInitOptions {
  std::string version;
  std::string install_mode;
  std::function<std::optional<std::string>(const std::string&)> lookup_env;
  std::function<std::vector<std::string>()> environ_list;
  sys::Clock now;
  cli::Writer* notice = nullptr;
  bool show_notice = false;
};
// The product-analytics client behind these hooks (root.cc).
void defaultAnalyticsInit(const AnalyticsInitOptions& options);
bool defaultAnalyticsEnabled();
void defaultAnalyticsIdentifyIfAnonymous(const std::string& email, const std::string& user_id);
void defaultAnalyticsClose();
extern std::function<void(const AnalyticsInitOptions&)> analyticsInit;
extern std::function<bool()> analyticsEnabled;
extern std::function<void(const std::string& email, const std::string& user_id)>
    analyticsIdentifyIfAnonymous;
extern std::function<void()> analyticsClose;

// The stored cloud sign-in as inspected at a moment.
struct SignInUser {
  std::string id;
  std::string email;
  std::string name;
};
struct SignInStatus {
  bool signed_in = false;
  bool expired = false;
  SignInUser user;
};
// The stored session's status (account/account.cc).
SignInStatus defaultInspectSignIn(std::chrono::system_clock::time_point now);
extern std::function<SignInStatus(std::chrono::system_clock::time_point)> inspectSignIn;
extern sys::Clock signInNow;

// Process facts the pre-run asks about.
bool defaultStderrIsTerminal();
extern std::function<bool()> stderrIsTerminal;
bool defaultIsSuperuser();
extern std::function<bool()> isSuperuser;

// The cached update notice of the root splash (writer, colour).
void defaultShowCachedUpdateNotice(cli::Writer& out, bool color);
extern std::function<void(cli::Writer&, bool)> showCachedUpdateNotice;
// The release check behind `version --check`.
Status defaultRunVersionCheck(cli::Command& cmd, const std::vector<std::string>& args);
extern std::function<Status(cli::Command&, const std::vector<std::string>&)> runVersionCheck;

}  // namespace wispen::cmd
