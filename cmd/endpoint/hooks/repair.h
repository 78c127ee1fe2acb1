// The console-user repairs of a system-mode install: refreshing the hooks of
// the person at the console in that person's own profile, and the child
// processes that run this executable as another account. Light header.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/cli/cli.h"
#include "lib/errors/errors.h"
#include "lib/sys/process.h"

namespace wispen::json {
class Writer;
}  // namespace wispen::json

namespace wispen::cmd {

// `items` joined with `sep`.
std::string joinStrings(const std::vector<std::string>& items, std::string_view sep);
// A text member, left out when empty; a list of texts, left out when empty
// unless `always`.
void writeTextMember(json::Writer& w, std::string_view key, const std::string& value);
void writeTextsMember(json::Writer& w, std::string_view key, const std::vector<std::string>& list,
                      bool always = false);

// The result of `endpoint hooks repair-installed`.
struct endpointHookRepairResult {
  std::string user;
  std::string home_dir;
  std::string runtime_log_path;
  std::vector<std::string> targets;
  std::string skipped_reason;
};
// One compact JSON object, each member left out when empty.
std::string EncodeHookRepairResult(const endpointHookRepairResult& r);

// The 31 hook targets in the order the repairs hand them to the install.
const std::vector<std::string>& hookRepairOrder();

// The limit of every child a console-user repair starts.
inline constexpr std::chrono::milliseconds kConsoleUserChildDeadline{30000};

// This executable's own path; replaceable (tests name the built wispen).
Result<std::string> defaultExecutablePath();
extern std::function<Result<std::string>()> executablePath;

// This executable run as `user`: directly, with WISPEN_INTERNAL_CHILD=1 added
// to the environment, when this process already runs as that account;
// otherwise through `sudo -u USER env HOME=... USER=... LOGNAME=...`, the
// analytics opt-out entries and WISPEN_INTERNAL_CHILD=1, so that everything
// the child writes is written with that account's own rights. Not started.
sys::RunOptions consoleUserCommand(std::chrono::milliseconds deadline, const std::string& user,
                                   const std::string& home, const std::string& exe,
                                   const std::vector<std::string>& args);

// A failed run as a cause: why it did not start, its deadline, its signal
// or its exit status.
Error childRunError(const sys::RunResult& r, std::chrono::milliseconds deadline);

// This process's environment with the entries of `extra` set over it (a
// later entry replaces an earlier one of the same name).
std::vector<std::string> mergedEnvironment(const std::vector<std::string>& extra);

// Runs this executable with `args` under the current account with the
// user's profile environment (the Windows form), output collected together.
// Failure: "refresh hooks for %s: %s: %w" (user, trimmed output, cause); on
// success the trimmed output, when not empty, goes to `out` with a newline.
Status runHookRepairInProfile(cli::Writer& out, std::chrono::milliseconds deadline,
                              const std::string& exe, const std::string& user,
                              const std::string& home, const std::vector<std::string>& args);
// The hook install for a user: the profile form on Windows, otherwise the
// child of consoleUserCommand, with the same messages. Replaceable.
Status defaultRunHookRepairAsUser(cli::Writer& out, const std::string& user,
                                  const std::string& home, const std::vector<std::string>& args);
extern std::function<Status(cli::Writer&, const std::string&, const std::string&,
                            const std::vector<std::string>&)>
    runHookRepairAsUser;

// The targets, in hookRepairOrder, whose hooks are installed in the profile
// of `home` for the default system-mode configuration of `log_path`.
std::vector<std::string> installedHookTargetsForUser(const std::string& home,
                                                     const std::string& log_path,
                                                     const std::string& level);

// What a hook refresh for one user handed to the install, and its failure.
struct hookRepairOutcome {
  std::vector<std::string> targets;
  std::optional<Error> error;
};
// Refreshes `names` (canonical) and every target already installed for the
// user, in hookRepairOrder, through runHookRepairAsUser; nothing to refresh
// starts nothing.
hookRepairOutcome repairHookTargetsForUser(cli::Writer& out, const std::string& user,
                                           const std::string& home, const std::string& log_path,
                                           const std::string& level,
                                           const std::vector<std::string>& names);

}  // namespace wispen::cmd
