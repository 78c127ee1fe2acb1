// The job-local collector as a child process (for one command run, or
// detached across `ci start` and `ci finish`), the wrapped command run with
// the telemetry environment, and the variables a session exports to later
// job steps.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "internal/ci/session.h"
#include "lib/cli/cli.h"
#include "lib/context/context.h"
#include "lib/errors/errors.h"

namespace wispen::ci {

// The result of a detached start.
struct StartResult {
  Session session;
  std::map<std::string, std::string> Exports;
  std::string StatePath;
  std::string ArtifactMessage;
};

// How long a stopped collector gets between SIGTERM and SIGKILL to flush.
inline std::chrono::milliseconds stopGrace{2000};
// How long the readiness wait may take.
inline std::chrono::milliseconds readyTimeout{10000};

// Replaceable: the readiness wait of a started collector.
extern std::function<Status(std::chrono::milliseconds, const runtimelog::config::Config&)>
    waitUntilReady;

// Starts the collector ("<binary> --config <config path>", this process's
// environment without RUNNER_TRACKING_ID) and returns once it is ready. A
// writer that is an open file is handed to the collector as it is; any other
// writer is fed through a pipe while the collector runs (a detached
// collector gets /dev/null instead, since it outlives this process). On a
// readiness failure or cancellation the collector is stopped first.
Status Start(Session* session, const context::Context& ctx, cli::Writer* out, cli::Writer* err,
             bool detached = false);

// Start, save the session to `state_path` (empty: the default), and give
// the exports. A failed save stops the collector.
Result<StartResult> StartDetached(Session* session, const context::Context& ctx,
                                  const std::string& state_path, cli::Writer* out,
                                  cli::Writer* err);

// Stops a collector started by this command run: SIGTERM, up to stopGrace
// for it to end, then SIGKILL. The context's error when it ends first.
Status Stop(Session* session, const context::Context& ctx);

// Stops the collector of an earlier run by CollectorPID, the same way. A
// process whose command line does not carry the session's configuration path
// is refused ("collector process <pid> is not this session's collector") and
// left alone. Nothing to do for a pid of 0.
Status StopDetached(Session* session, const context::Context& ctx);

// Runs the wrapped command in the session's working folder with this
// process's environment overlaid with the exports, minus the forwarding
// tokens and, when uploads are configured, the cloud credentials. Returns
// its exit code (-1 when a signal ended it); an error only when it could not
// run. Cancelling the context kills it.
Result<int> RunChild(Session* session, const context::Context& ctx,
                     const std::vector<std::string>& args, cli::Writer* out, cli::Writer* err);

// The exported variables of a session (see the exports of `ci start`).
std::map<std::string, std::string> Exports(Session* session);

// The list without the entries whose name is one of `names`.
std::vector<std::string> stripEnv(const std::vector<std::string>& env,
                                  const std::set<std::string>& names);

// No error, an exit-status error, or one that mentions "signal: terminated"
// or "killed".
bool isExpectedStopError(const Status& err);

}  // namespace wispen::ci
