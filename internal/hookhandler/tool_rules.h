// The rules of a hook-file runtime's own that the frame asks for while it
// records a call: how the runtime names its tools, reports a tool's result
// and edits files, its policy candidates, permission records and stop
// fields. Each runtime's rules live in runtimes/<folder>/hook/ and reach the
// frame through the run's RuntimeDispatch; this header holds their shape and
// the helpers they share. Part of internal/hookhandler.
#pragma once

#include <filesystem>
#include <functional>
#include <initializer_list>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/hookhandler/fields.h"
#include "internal/hookhandler/handlers_detail.h"
#include "internal/hookhandler/logging/logging.h"
#include "lib/json/value.h"

namespace wispen::hookhandler {

// What a completed call that may have edited files gives an edit parser.
struct editCall {
  const logging::Logger& logger;
  const json::Value& payload;
  std::string_view session_id;
  const std::string& tool;
  const json::Value& input;
  const json::Value& response;
  // The payload's working directory, and the runtime's file operation of
  // the call ("" when it has none).
  const std::string& cwd;
  const std::string& op;
  // The path under the first of `keys` of the input, against `cwd`.
  std::string PathOf(std::initializer_list<std::string_view> keys) const;
};

// One runtime's rules; a null member: the shared rule applies.
struct HookRules {
  std::optional<std::string> (*tool_action)(std::string_view name, const json::Value& input,
                                            const json::Value& payload) = nullptr;
  std::optional<std::string> (*file_operation)(std::string_view name,
                                               const json::Value& input) = nullptr;
  std::optional<bool> (*is_file_edit_tool)(std::string_view name,
                                           const json::Value& input) = nullptr;
  std::optional<std::pair<std::string, std::string>> (*mcp_server_tool)(
      std::string_view name) = nullptr;
  std::optional<std::string> (*tool_path)(std::string_view name,
                                          const json::Value& input) = nullptr;
  // Applies the tool's result to the fields; true when the call failed.
  std::optional<bool> (*apply_tool_result)(json::Value& fields, std::string_view name,
                                           const json::Value& payload, const json::Value& input,
                                           const json::Value& response) = nullptr;
  // The edits of a completed call whose result did not fail.
  std::vector<evaluationParams> (*parse_edits)(const editCall& call) = nullptr;
  // Its edit parser reports every edit itself (no upload of the rest).
  bool multi_edit_parser = false;
  // The policy candidates of a call; empty: the one candidate of the call.
  std::vector<policyCandidate> (*policy_candidates)(const json::Value& payload,
                                                    std::string_view session_id) = nullptr;
  // Records a permission request or result.
  void (*emit_permission)(const logging::Logger& logger, const json::Value& payload,
                          std::string_view session_id) = nullptr;
  // Fields a stop adds to the session's.
  json::Value (*stop_fields)(const json::Value& payload) = nullptr;
  // Records a completed call (post-tool) in place of the shared steps;
  // whether the run then uploads its cloud telemetry.
  bool (*record_post_tool)(const logging::Logger& logger, const json::Value& payload,
                           std::string_view session_id) = nullptr;
  // The session fields of a prompt's record.
  json::Value (*prompt_fields)(const json::Value& payload, std::string_view session_id) = nullptr;
  // The text of a prompt when its descriptor names no prompt members.
  std::string (*prompt_text)(const json::Value& payload) = nullptr;
  // A call whose input or response names both a "server_name" and a
  // "tool_name" is an MCP call.
  bool mcp_by_server_name = false;
  // The tool's name where the payload's "tool_name" and "toolName" give none.
  std::string (*tool_name)(const json::Value& payload) = nullptr;
  // The tool's response, or null for the shared members.
  json::Value (*tool_response)(const json::Value& payload) = nullptr;
  // An edit whose response has an "error" text is not recorded as an edit.
  bool response_error_fails_edit = false;
  // A prompt hook that is not the turn's own prompt (recorded as nothing).
  bool (*skips_prompt)(const json::Value& payload) = nullptr;
  // A recorded prompt is remembered in the session's state, so that no
  // other source records it again.
  bool remembers_prompt = false;
  // Runs at a pre-tool hook before the call's record.
  void (*before_pre_tool)(const logging::Logger& logger, const json::Value& payload,
                          std::string_view session_id) = nullptr;
  // A session start that is not a session of its own (recorded as nothing).
  bool (*skips_session_start)(const json::Value& payload) = nullptr;
  // Records a pre-tool hook that no policy refused, in place of the shared
  // record.
  void (*record_pre_tool)(const logging::Logger& logger, const json::Value& payload,
                          std::string_view session_id) = nullptr;
  // Records an observed call of a post-tool hook of event `event` in place
  // of the shared record; false: the shared record applies.
  bool (*record_tool_observed)(const logging::Logger& logger, const json::Value& payload,
                               std::string_view session_id, std::string_view event) = nullptr;
  // Adds its members to a subagent record's "subagent" fields.
  void (*subagent_fields)(const json::Value& payload, json::Value& subagent) = nullptr;
  // The tool's response where the payload's response members give none
  // (its own output member); null: none.
  json::Value (*tool_output)(const json::Value& payload) = nullptr;
  // The run is in its cloud sandbox, whose telemetry each hook uploads.
  bool (*cloud_run)() = nullptr;
  // Runs before each record of the run is built.
  void (*before_record)(const json::Value& payload) = nullptr;
  // Adds to a payload, once it is read, what the runtime leaves out of it
  // but keeps elsewhere (a tool call's id).
  void (*complete_payload)(json::Value& payload) = nullptr;
  // Another runtime that reads this runtime's hooks file and runs its hooks:
  // the platform word to read the payload as, "-" to record nothing (that
  // runtime's own hooks record the call), empty when this runtime runs them.
  std::string_view (*hooks_run_by)(const json::Value& payload) = nullptr;
  // Its agent-response hook records the reply (its "text").
  bool records_agent_response = false;
  // Runs at a stop with a session before the turn's end is recorded.
  void (*after_stop)(const logging::Logger& logger, const json::Value& payload,
                     std::string_view session_id) = nullptr;
  // The hook event that reports a failed call (a "tool.failed" record);
  // empty: none of its own.
  std::string_view failure_event = {};
  // A file edit of a failure event is not recorded as an edit.
  bool failure_event_fails_edit = false;
  // At a subagent's stop, moves the record to the parent session when the
  // hook came from the child's: `session_id` becomes the parent's, `child`
  // the child's, and `child_prompt` the child's prompt id.
  void (*subagent_stop_parent)(json::Value& payload, std::string& session_id, std::string& child,
                               std::string& child_prompt) = nullptr;
  // The payload member that names the hook event, read before the shared
  // "hook_event_name" and "hookEventName"; empty: none of its own.
  std::string_view event_member = {};
  // A call whose response has this "kind" is an MCP call; empty: none.
  std::string_view mcp_response_kind = {};
  // A file edit whose tool result says the call failed (apply_tool_result)
  // is not recorded as an edit.
  bool failed_result_fails_edit = false;
  // A failed call of a shell tool (tool_action "command.executed") is
  // recorded as a failed command rather than a failed tool.
  bool failed_shell_is_command = false;
  // Notes what the run's payload says (null after a decode error), for the
  // rules above to read later in the run.
  void (*note_payload)(const json::Value* payload) = nullptr;
};

// The rules of the runtime whose platform word `platform` is; null for a
// runtime without rules of its own or when the run has no dispatch.
const HookRules* RulesOf(std::string_view platform);

// Helpers of the runtimes' checks for a hook file of their own.
// The trimmed value of an environment variable; empty when unset.
std::string envTrim(const char* name);
// The JSON object in the regular file `path` (16 MiB at most); nullopt for a
// missing, unreadable or other file.
std::optional<json::Value> readJSONObjectFile(const std::filesystem::path& path);
// Whether a "hooks" map of Claude-style groups holds, under `event`, an
// unconditional group ("*" or no matcher) with an enabled entry whose command
// runs this very program for `platform` and `word`.
bool groupsRunThisProgram(const json::Value& file, std::string_view event,
                          std::string_view platform, std::string_view word);

// Helpers of the runtimes' rules.
// A tool name trimmed and lower-cased.
std::string normToolName(std::string_view name);
// The kinds a runtime gives its tools by name.
enum class toolKind { kOther, kRead, kWrite, kEdit, kPatch, kDelete, kShell };
using toolKindTable = std::map<std::string, toolKind, std::less<>>;
toolKindTable makeToolKindTable(
    std::initializer_list<std::pair<toolKind, std::initializer_list<const char*>>> rows);
// The kind of a tool name (normalised first) in a table; nullopt: not there.
std::optional<toolKind> kindIn(const toolKindTable& table, std::string_view name);
// The action of a kind; a patch or a delete is a file edit when
// `patch_delete_edit`, else a tool call.
std::optional<std::string> actionOfKind(std::optional<toolKind> k, bool patch_delete_edit);
// The file operation of a kind: read, create, modify ("" for the rest;
// "delete" for a delete when `deletes`).
std::optional<std::string> fileOperationOfKind(std::optional<toolKind> k, bool deletes);
bool nameIn(std::string_view n, std::initializer_list<std::string_view> set);
// An edit tool of a runtime whose tool names say what they do: a name (any
// case) with "edit", "write", "create" or "patch" in it.
std::optional<bool> namedEditTool(std::string_view name, const json::Value& input);
// The text parts of a content value (a text, or a list of parts).
std::string contentText(const json::Value* content);
std::optional<int64_t> intFrom(std::string_view digits);
// Sets a command's output and exit status (and the content excerpt).
void setCommandOutput(json::Value& fields, const std::string& output,
                      std::optional<int64_t> code);
// A path normalised and, when relative, joined to `base`.
std::string resolveAgainst(std::string path, const std::string& base);
evaluationParams editRecord(std::string_view sid, std::string_view tool, std::string path,
                            std::string d, std::string op = "");
// The shared steps of a single-edit parser: path, scannable test, diff.
std::vector<evaluationParams> oneEdit(const logging::Logger& logger, std::string_view sid,
                                      std::string_view tool, const std::string& path,
                                      const std::function<std::string()>& make_diff,
                                      std::string op = "");

}  // namespace wispen::hookhandler
