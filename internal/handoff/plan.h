// Resuming a session: the plan of which runtime program runs, how and where
// (natively reopening the session, or a new session pointed at a brief), and
// running that plan in this terminal.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "internal/handoff/session.h"
#include "lib/errors/errors.h"

namespace wispen::handoff {

// How a session continues; only data until it is launched.
struct Plan {
  std::string Mode;    // "native" or "new_session"
  std::string Reason;  // why a new session is needed; empty in native mode
  Session Source;
  std::string Target;      // harness id of the runtime that runs
  std::string Executable;  // the program as found on PATH
  std::vector<std::string> Args;
  std::string Dir;
  std::string BriefPath;  // new-session mode only
  // Environment overrides; an empty value removes the variable.
  std::map<std::string, std::string> Env;
};

using LookPathFn = std::function<Result<std::string>(std::string_view)>;

struct ResumeOptions {
  std::string Target;  // empty: the session's own runtime
  bool NewSession = false;
  std::string Dir;  // empty: the session's directory
  bool FromLog = false;
  std::string BriefPath;  // must be absolute when a new session is planned
  LookPathFn LookPath;    // empty: DefaultLookPath
};

inline constexpr errors::Sentinel ErrRuntimeNotInstalled{"runtime is not installed"};

// The search execvp(3) does: each PATH entry (an empty one meaning the
// working directory), regular executable files only. A name with a slash is
// taken as it is.
Result<std::string> DefaultLookPath(std::string_view name);

Result<Plan> PlanResume(const Session& source, const ResumeOptions& options);
std::string NewSessionPrompt(const std::string& brief_path, const Session& session);
// The reason code that keeps the session from being reopened natively, or "".
std::string nativeBlocker(const std::string& target, const Session& session,
                          const ResumeOptions& options);
Result<std::string> resumeDir(const std::string& asked, const Session& session);
bool sameDirectory(const std::string& a, const std::string& b);
// The phrase of a reason code; an unknown code unchanged.
std::string ReasonText(std::string_view reason);

// The three streams a launched runtime gets. A negative descriptor passes
// this process's own.
struct LaunchStreams {
  int in = 0;
  int out = 1;
  int err = 2;
};

// Runs the plan in this terminal and waits: (exit code, error). A runtime
// that cannot start is an error with code -1; one that ran is its exit code
// (-1 when a signal ended it). While it runs, interrupts typed in the
// terminal reach it and do not end this process.
Result<int> Launch(const LaunchStreams& streams, const Plan& plan);
// The same, calling `started` right after the runtime has started; a failing
// hook kills the runtime and fails the launch.
Result<int> LaunchWithStarted(const LaunchStreams& streams, const std::function<Status()>& started,
                              const Plan& plan);

// The environment `environ` (entries "NAME=value") with the overrides applied:
// overridden names dropped, the non-empty overrides appended in name order.
std::vector<std::string> launchEnv(const std::vector<std::string>& environment,
                                   const std::map<std::string, std::string>& overrides);
bool overridden(std::string_view entry_name, const std::map<std::string, std::string>& overrides);
// Environment names are case-sensitive here.
bool envNameEqual(std::string_view a, std::string_view b);

}  // namespace wispen::handoff
