// Private parts of the hook handler's command handlers shared by their files
// and tests: the steps of reading a payload that ask the runtimes, the policy
// step, the per-runtime rules and the replaceable cloud upload calls.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/hookhandler/fields.h"
#include "internal/hookhandler/logging/logging.h"
#include "internal/hookhandler/policy/policy.h"
#include "lib/errors/errors.h"
#include "lib/json/value.h"

namespace wispen::hookhandler {

// The path of the running program; replaceable in tests.
std::string DefaultSelfExecutable();
extern std::function<std::string()> SelfExecutable;

// The steps of reading a payload that ask the run's RuntimeDispatch: the
// platform of a host that runs Claude Code's hooks as its own (for a Claude
// Code run), the suppression of recording when another hook records the
// event already, and the note the platform's rules keep of the payload (null
// after a decode error).
void ApplyHostOverride(const json::Value& payload);
void ApplySkipChecks(const json::Value& payload);
void NotePayload(const json::Value* payload);

// Scannable source files: one of the 31 source extensions.
bool IsScannableFile(std::string_view path);

// The cloud sandbox upload (force, time limit) and the reset of its state;
// the defaults run the cloud shuttle (nothing outside a cloud sandbox).
extern std::function<Status(bool, std::chrono::seconds)> CloudUpload;
extern std::function<Status()> CloudResetFromEnv;
void uploadCloudTelemetry(const logging::Logger& logger, bool force);
// Uploads (forced) when the run is in its runtime's cloud sandbox.
void maybeUploadCloudTelemetry(const logging::Logger& logger);

// One call to be judged by the policy provider.
struct policyCandidate {
  std::string action;
  std::string category;
  json::Value fields = json::Value::Object();
  json::Value event() const;
};
std::string categoryForAction(std::string_view action);
policyCandidate newPolicyCandidate(const json::Value& payload, std::string_view session_id);
// The denial to give, already recorded as approval.denied, or none.
std::optional<policy::Denial> enforcePolicy(const logging::Logger& logger,
                                            const json::Value& payload,
                                            std::string_view session_id, std::string_view phase);
// Writes the denial's reply and error text and sets the exit status.
void emitDenial(const policy::Denial& denial);

// Per-runtime rules of the hook-file runtimes, asked of the rules of the
// runtime of a platform word (tool_rules.h).
// The action, file operation and file-edit test of a tool; nullopt: the
// shared rule applies.
std::optional<std::string> runtimeToolAction(std::string_view platform, std::string_view name,
                                             const json::Value& input, const json::Value& payload);
std::optional<std::string> runtimeFileOperation(std::string_view platform, std::string_view name,
                                                const json::Value& input);
std::optional<bool> runtimeIsFileEditTool(std::string_view platform, std::string_view name,
                                          const json::Value& input);
// The MCP server and tool a runtime names for a call; nullopt: not an MCP
// call by the runtime's own rule (the shared rule still applies).
std::optional<std::pair<std::string, std::string>> runtimeMCPServerTool(std::string_view platform,
                                                                        std::string_view name);
// The file a runtime's tool works on; nullopt: the shared keys apply.
std::optional<std::string> runtimeToolPath(std::string_view platform, std::string_view name,
                                           const json::Value& input);
// Applies a runtime's tool result to the fields; true when the call failed.
// nullopt: the runtime has no result rule.
std::optional<bool> applyRuntimeToolResult(std::string_view platform, json::Value& fields,
                                           std::string_view name, const json::Value& payload,
                                           const json::Value& input, const json::Value& response);
// The runtime's edits of a completed tool; nullopt: the runtime has no edit
// parser (the Claude-style parser applies).
std::optional<std::vector<evaluationParams>> parseRuntimeEdits(const logging::Logger& logger,
                                                               std::string_view platform,
                                                               const json::Value& payload,
                                                               std::string_view session_id);
bool runtimeHasMultiEditParser(std::string_view platform);
// The run's runtime's policy candidates of a call (one per file section of
// a patch, say); empty: the one candidate of the call.
std::vector<policyCandidate> runtimePolicyCandidates(const json::Value& payload,
                                                     std::string_view session_id);
// Records a permission request by the run's runtime's own rule; false when
// it has none.
bool emitRuntimePermission(const logging::Logger& logger, const json::Value& payload,
                           std::string_view session_id);
// The fields the run's runtime adds to a stop's (an object, maybe empty).
json::Value runtimeStopFields(const json::Value& payload);
// Records a completed call by the run's runtime's own rule: whether the run
// then uploads its cloud telemetry; nullopt when it has no such rule.
std::optional<bool> runtimeRecordPostTool(const logging::Logger& logger,
                                          const json::Value& payload,
                                          std::string_view session_id);
// The session fields of a prompt's record by the run's runtime's own rule;
// nullopt when it has none.
std::optional<json::Value> runtimePromptFields(const json::Value& payload,
                                               std::string_view session_id);
// The prompt text by the run's runtime's own rule; nullopt when it has none.
std::optional<std::string> runtimePromptText(const json::Value& payload);
// Whether the runtime of `platform` takes a call naming a server and a tool
// for an MCP call.
bool runtimeMCPByServerName(std::string_view platform);
// The tool name of the run's runtime's own rule; "" when it has none.
std::string runtimeToolName(const json::Value& payload);
// The tool response of the runtime of `platform`; null when it has no rule
// or its rule finds none.
json::Value runtimeToolResponse(std::string_view platform, const json::Value& payload);
bool runtimeResponseErrorFailsEdit(std::string_view platform);
// Whether the run's runtime's prompt hook is not the turn's prompt.
bool runtimeSkipsPrompt(const json::Value& payload);
bool runtimeRemembersPrompt();
// Runs the run's runtime's step before a pre-tool record, if it has one.
void runtimeBeforePreTool(const logging::Logger& logger, const json::Value& payload,
                          std::string_view session_id);
bool runtimeSkipsSessionStart(const json::Value& payload);
// Records a pre-tool hook by the run's runtime's own rule; false when it
// has none.
bool runtimeRecordPreTool(const logging::Logger& logger, const json::Value& payload,
                          std::string_view session_id);
// Records an observed post-tool call by the run's runtime's own rule; false
// when it has none or its rule leaves the call to the shared record.
bool runtimeRecordToolObserved(const logging::Logger& logger, const json::Value& payload,
                               std::string_view session_id, std::string_view event);
void runtimeSubagentFields(const json::Value& payload, json::Value& subagent);
// The tool response from the output member of the runtime of `platform`;
// null when it has none.
json::Value runtimeToolOutput(std::string_view platform, const json::Value& payload);
// Whether the run is in its runtime's cloud sandbox.
bool runtimeCloudRun();
void runtimeBeforeRecord(std::string_view platform, const json::Value& payload);
// The runtime's additions to a payload just read (HookRules::complete_payload).
void runtimeCompletePayload(std::string_view platform, json::Value& payload);
// The platform word of the runtime that runs the hooks (HookRules::hooks_run_by).
std::string_view runtimeHooksRunBy(std::string_view platform, const json::Value& payload);
bool runtimeRecordsAgentResponse();
// Whether `hook_event` is the failure event of the runtime of `platform`.
bool runtimeFailureEvent(std::string_view platform, std::string_view hook_event);
bool runtimeFailureEventFailsEdit(std::string_view platform);
// The run's runtime's own hook event member ("" when it has none).
std::string_view runtimeEventMember();
// The response kind of an MCP call for the runtime of `platform` ("" when
// it has none).
std::string_view runtimeMCPResponseKind(std::string_view platform);
bool runtimeFailedResultFailsEdit(std::string_view platform);
bool runtimeFailedShellIsCommand(std::string_view platform);
void runtimeSubagentStopParent(json::Value& payload, std::string& session_id, std::string& child,
                               std::string& child_prompt);
void runtimeAfterStop(const logging::Logger& logger, const json::Value& payload,
                      std::string_view session_id);

// The shared records of the handlers, for the runtimes' own rules: the
// tool name of a payload, the fields of a call without a response, a
// pre-tool decision and an observed post-tool call.
std::string hookToolName(const json::Value& payload);
json::Value hookCallFields(const json::Value& payload, std::string_view session_id);
void recordPreToolDecision(const logging::Logger& logger, const json::Value& payload,
                           std::string_view session_id, std::string_view action,
                           std::string_view decision, std::string_view message,
                           std::string_view fidelity);
void recordPostToolObserved(const logging::Logger& logger, const json::Value& payload,
                            std::string_view session_id);

}  // namespace wispen::hookhandler
