// The hook handler run by agent runtimes once per hook event: the command
// tree of `wispen-hooks`, the reading of the runtime's JSON payload, the
// neutral reply, and its one way to record: an event map built from an
// action, a category, a severity, a message, a fidelity and fields, redacted,
// fitted and delivered through the ingest pipe, the locked runtime log, the
// account spool or the session's workspace spool. It never disturbs the
// runtime: every failure ends with the neutral reply and status 0.
// Depends on the event library and the endpoint writer; nothing here is built
// before the first event needs it.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/hookhandler/logging/logging.h"
#include "lib/errors/errors.h"
#include "lib/json/value.h"
#include "runtimes/catalog/catalog.h"

namespace wispen::hookhandler {

// What belongs to a runtime's own code rather than to the frame: the
// runtimes' hook mappings (runtimes/<folder>/hook/) build on the frame, so
// the program hands the frame their dispatch (internal/hookhandler/dispatch)
// when it starts. A member left empty: no runtime answers it.
struct HookRules;
struct RuntimeDispatch {
  // Runs a runtime's event command ("<word>-event"); nullopt for a word no
  // runtime owns.
  std::optional<Status> (*run_event_command)(std::string_view command) = nullptr;
  // The rules of a runtime's own (tool_rules.h); null: the shared rules.
  const HookRules* (*rules)(runtimes::catalog::Runtime runtime) = nullptr;
  // The runtime that runs Claude Code's hooks as its own in this run, told
  // by the run's environment or the payload; nullopt: Claude Code itself.
  std::optional<runtimes::catalog::Runtime> (*claude_hooks_host)(const json::Value& payload) =
      nullptr;
  // Whether the run's event is recorded already by another hook (a runtime's
  // own hook file running this program, a call relayed from elsewhere): the
  // run then records nothing.
  bool (*recorded_elsewhere)(const json::Value& payload) = nullptr;
};

// Process-wide values of one run, set once by the entry and ReadPayload.
struct RunState {
  // The `--platform` word (by default that of the runtime whose hooks are
  // the frame's own mapping, catalog::FrameRuntime), and the one the command
  // line gave.
  std::string platform =
      std::string(runtimes::catalog::Platform(runtimes::catalog::FrameRuntime()));
  std::string requested_platform = platform;
  std::string command;
  bool suppress_recording = false;
  // The exit status a policy denial asks for; 0 otherwise.
  int exit_code = 0;
  RuntimeDispatch runtimes;
  // The runtime of `resolved_platform`, resolved once (RuntimeOf).
  bool resolved = false;
  std::string resolved_platform;
  std::optional<runtimes::catalog::Runtime> runtime;
};
RunState& Run();

// Runs `wispen-hooks` with the given arguments (without the program name);
// the exit status. `version` is the build's version string; `runtimes`
// answers the commands of the runtimes' own code.
int Main(const std::vector<std::string>& args, std::string_view version,
         const RuntimeDispatch& runtimes = {});

// Arms the run's deadline (30 s; WISPEN_HOOK_DEADLINE_MS shortens it): when
// it passes, the neutral reply of the command (unless a reply was written
// already) goes to standard output and the process ends with the run's exit
// status, whatever it was waiting for; an append to the runtime log under
// way ends first. The program's entry calls it first; a process that runs
// Main more than once (a test) does not.
void ArmDeadline();

// Decodes the payload (the first JSON value of `bytes`, which must be an
// object) and sets the process-wide values: the platform override of
// Claude-compatible hosts, the suppression of recording and the note of
// Claude transcripts outside their store.
Result<json::Value> ReadPayload(std::string_view bytes);
// ReadPayload of everything on standard input.
Result<json::Value> ReadStdinJSON();

// Writes the reply as one compact line (keys in byte order) on standard
// output; nothing for the platforms whose runtimes read it as instructions.
void OutputJSON(const json::Value& reply);
bool SilentReplyPlatform(std::string_view platform);

// The runtime whose platform word `platform` is; nullopt for a word no
// runtime has (it gets the shared payload rules). The run's word is looked
// up once.
std::optional<runtimes::catalog::Runtime> RuntimeOf(std::string_view platform);
// Whether `platform` is a runtime's and that runtime's descriptor holds
// `fact` (a catalogue flag accessor such as catalog::FailureEventFailsEdit).
inline bool PlatformHolds(std::string_view platform, bool (*fact)(runtimes::catalog::Runtime)) {
  const std::optional<runtimes::catalog::Runtime> runtime = RuntimeOf(platform);
  return runtime && fact(*runtime);
}

std::string ResolveSessionID(const json::Value& payload, std::string_view platform);
std::pair<std::string, std::string> ResolveSessionIDWithTranscript(const json::Value& payload,
                                                                   std::string_view platform);
std::string ResolveCwd(const json::Value& payload, std::string_view platform);

// The session logger when the id is not empty, else the platform logger.
logging::Logger NewHookLogger(std::string_view hook_name, std::string_view platform,
                              std::string_view session_id);

// The one entry point of recording. No error when recording is suppressed or
// no log path is known. The fields' members move into the event: a caller
// done with them passes them moved, and a large text is not copied.
Status EndpointEventWithFidelity(const logging::Logger& logger, std::string_view action,
                                 std::string_view category, std::string_view severity,
                                 std::string_view message, std::string_view fidelity,
                                 json::Value fields);

// The runtime log path from the environment, or "".
std::string EndpointLogPath();

// Creates the log's folder, encodes and delivers; replaceable.
Status DefaultWriteEndpointJSONFile(const std::string& path, const json::Value& event);
extern std::function<Status(const std::string&, const json::Value&)> writeEndpointJSONFile;

// The redacted, excerpted, size-fitted line of an event map.
Result<std::string> EncodeEndpointLine(const json::Value& event, bool restaged);

// The auto-share settings path the handler reads; replaceable.
std::string DefaultShareSettingsPath();
extern std::function<std::string()> ShareSettingsPath;

// The common emit step of handlers: run id seed, raw payload copy, call and
// prompt ids, context size, model, working directory and branch, then
// EndpointEventWithFidelity; a write error is logged, never returned.
void EmitHookEventWithFidelity(const logging::Logger& logger, std::string_view action,
                               std::string_view category, std::string_view severity,
                               std::string_view message, std::string_view fidelity,
                               const json::Value& payload, json::Value fields);

// Forgets the process-wide sets (drained spools, reported paths) and the
// sequence counter; for tests.
void ResetProcessStateForTesting();

}  // namespace wispen::hookhandler
