// Running a resume plan in a new terminal window, tab, cmux surface or
// detached tmux session. The asking process writes the plan into a private,
// single-use launch file, opens the terminal on a command line that runs this
// program's `handoff _launch --spec <file>`, and waits for that copy to say
// through a status file that the runtime has started. A lock file beside the
// spec makes sure a launch runs at most once and can be withdrawn.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/handoff/plan.h"
#include "lib/errors/errors.h"

namespace wispen::handoff {

// No error for "", "current", "auto", "new-terminal" and "tmux".
Status ValidateLaunchMode(std::string_view mode);

struct StartCommand {
  std::string Program;
  std::vector<std::string> Args;
};

struct DetachedOptions {
  std::string Mode;
  std::string Executable;  // absolute path of this program
  std::string LaunchDir;   // absolute folder for the launch files
  std::string OS;          // "windows", "darwin", "linux", ...; empty: this system
  std::function<std::string(const std::string&)> Getenv;
  LookPathFn LookPath;
  // Starts the opener without waiting for it.
  std::function<Status(const StartCommand&)> Start;
  std::function<std::chrono::system_clock::time_point()> Now;
  std::function<void(std::chrono::milliseconds)> Sleep;
  std::chrono::milliseconds Timeout{0};  // zero or less: 15 seconds
};

struct DetachedResult {
  std::string Status;  // "launched"
  std::string Mode;    // "new-terminal" or "tmux"
  std::string Terminal;
  std::string TmuxSession;
  std::string Attach;
};

Result<DetachedResult> LaunchDetached(const Plan& plan, DetachedOptions options);

// The child side: claims the spec, runs its plan with the given streams and
// reports "started" (or "error") through the status file. (exit code, error).
Result<int> RunLaunchSpec(const std::string& spec_path, const LaunchStreams& streams);

// The opener a mode resolves to.
struct detachedLauncher {
  std::string Mode;
  std::string Terminal;
  std::string Program;
  std::vector<std::string> Args;
  std::string TmuxSession;
  std::string Attach;
  bool NeedsScript = false;
};

// The paths one launch uses.
struct detachedFiles {
  std::string ID;
  std::string SpecPath;
  std::string StatusPath;
  std::string CommandPath;
  std::string LockPath;
};

// The opener for the plan; `options` has its defaults filled.
Result<detachedLauncher> resolveLauncher(const Plan& plan, const DetachedOptions& options,
                                         const detachedFiles& files);
// Fills the empty fields of `options` with the system's own.
DetachedOptions normalizeDetachedOptions(DetachedOptions options);

bool isHeadlessLinux(const std::function<std::string(const std::string&)>& getenv);
// The terminal program found and its display name; nullopt when none.
std::optional<std::pair<std::string, std::string>> findLinuxTerminal(
    const std::function<std::string(const std::string&)>& getenv, const LookPathFn& look);
std::vector<std::string> linuxTerminalArgs(std::string_view terminal, const std::string& dir);

std::string quotePOSIX(std::string_view text);
std::string quoteWindowsArg(std::string_view arg);
std::string windowsCommandLine(const std::vector<std::string>& args);
std::string escapeWindowsTerminal(std::string_view text);
std::string powershellStartProcess(const std::string& executable,
                                   const std::vector<std::string>& args, const std::string& dir);
// The script as UTF-16LE bytes in standard base64, as -EncodedCommand takes it.
std::string encodePowerShell(std::string_view script);
std::string base64Standard(std::string_view bytes);

// The launch files' records.
struct launchSpec {
  int64_t version = 1;
  Plan plan;
  std::string status_path;
  std::vector<std::string> cleanup_paths;
  std::string expires_at;
  std::map<std::string, std::string> carried_env;
};
std::string encodeLaunchSpec(const launchSpec& spec);
Result<launchSpec> decodeLaunchSpec(std::string_view text);
// Reads and checks a spec; `reference` is the path whose folder the status
// and cleanup paths must stay in.
Result<launchSpec> readLaunchSpecAt(const std::string& path, const std::string& reference);
Result<launchSpec> readLaunchSpec(const std::string& path);
Status writeLaunchStatus(const std::string& path, const std::string& state,
                         const std::string& error);

// Releases a held lock.
using LockRelease = std::function<void()>;
Result<LockRelease> acquireLaunchSpecLock(const std::string& spec_path);
enum class CancelOutcome { kWithdrawn, kTaken, kFailed };
std::pair<CancelOutcome, std::optional<Error>> cancelLaunchSpec(const std::string& spec_path);
void pruneStaleLaunchFiles(const std::string& dir, std::chrono::system_clock::time_point now);

// The variables a launch carries to its child, in byte order.
const std::vector<std::string>& carriedEnvNames();

inline constexpr std::string_view kLaunchSpecGone =
    "handoff launch spec is gone: the launch was cancelled or has already run";

}  // namespace wispen::handoff
