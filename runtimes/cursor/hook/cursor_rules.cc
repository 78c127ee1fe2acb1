// Cursor's own hook rules and command: its hooks name Cursor's events
// ("beforeShellExecution", "afterFileEdit"), a file edit carries its edits
// as a list, and a run in Cursor's cloud sandbox uploads its telemetry after
// each hook; its lifecycle events have a command of their own. Cursor also
// runs Claude Code's hooks, so its payloads are told apart and a call its own
// hook file records already is recorded once.
#include "runtimes/cursor/hook/cursor_hook.h"

#include <filesystem>
#include <string>

#include "internal/hookhandler/diff/diff.h"
#include "internal/hookhandler/fields.h"
#include "internal/hookhandler/handlers_detail.h"
#include "internal/hookhandler/hookhandler.h"
#include "internal/hookhandler/hookhandler_detail.h"
#include "internal/hookhandler/tool_rules.h"
#include "lib/regex/regex.h"
#include "lib/sys/sys.h"
#include "pkg/morvellanobserve/capture/hook_fields.h"
#include "pkg/morvellanobserve/hookcmd/hookcmd.h"
#include "runtimes/catalog/catalog.h"

namespace wispen::hookhandler {

namespace {

namespace mo = morvellanobserve;
namespace hookcmd = morvellanobserve::hookcmd;
using detail::EmptyReply;
using detail::First;
using detail::Lower;
using detail::MergeSection;
using detail::Obj;
using detail::ObjectWith;
using detail::Str;
using detail::StringMember;

// Cursor's platform word.
std::string_view CursorPlatform() {
  return runtimes::catalog::Platform(runtimes::catalog::Runtime::kCursor);
}

void Emit(const logging::Logger& logger, std::string_view action, std::string_view category,
          std::string_view severity, std::string_view message, std::string_view fidelity,
          const json::Value& payload, json::Value fields) {
  EmitHookEventWithFidelity(logger, action, category, severity, message, fidelity, payload,
                            std::move(fields));
}

void Reply(const json::Value& reply) { OutputJSON(reply); }

// A run inside Cursor's cloud sandbox.
bool CursorCloudRun() {
  return sys::TrimSpace(sys::GetenvOr("WISPEN_ORIGIN")) == "cloud" &&
         sys::TrimSpace(sys::GetenvOr("WISPEN_RUN_PROVIDER")) == "cursor_cloud";
}

// In the cloud sandbox the run's id is the conversation's, unless set.
void CursorBeforeRecord(const json::Value& payload) {
  if (!CursorCloudRun() || sys::Getenv("WISPEN_RUN_ID")) return;
  std::string id = StringMember(payload, "conversation_id");
  if (id.empty()) id = StringMember(payload, "parent_conversation_id");
  if (!id.empty()) sys::Setenv("WISPEN_RUN_ID", id);
}

// A session of a draft composer, which is no session of its own.
bool CursorDraftComposer(std::string_view session_id) {
  static const auto* re = new regex::Regex(*regex::Regex::Compile(
      "(?i)^(?:empty-state-draft|tile-draft-.*|draft-[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-"
      "[0-9a-f]{12})$"));
  return re->MatchString(session_id);
}

// A Claude Code hook Cursor runs whose event Cursor's own hook file already
// records with this program.
bool CursorHooksFileRecords(const json::Value& payload, std::string_view word) {
  auto events = hookcmd::CursorEventsByHook().find(std::string(word));
  if (events == hookcmd::CursorEventsByHook().end()) return false;
  const std::string home = logging::HomeDir();
  if (home.empty()) return false;
  auto file = readJSONObjectFile(std::filesystem::path(home) / ".cursor" / "hooks.json");
  if (!file) return false;
  std::string tool = StringMember(payload, "tool_name");
  if (tool.empty()) tool = StringMember(payload, "toolName");
  for (const std::string& event : events->second) {
    const json::Value* entries = detail::Path(*file, {"hooks", event});
    if (entries == nullptr || !entries->is_array()) continue;
    for (const json::Value& e : entries->items()) {
      if (!e.is_object()) continue;
      if (!hookcmd::Runs(StringMember(e, "command"), CursorPlatform(), word)) continue;
      const std::string matcher(sys::TrimSpace(StringMember(e, "matcher")));
      if (matcher.empty()) return true;
      if (tool.empty()) continue;
      auto re = regex::Regex::Compile(matcher);
      if (re && re->MatchString(tool)) return true;
    }
  }
  return false;
}

// A hook of a Cursor cloud agent relayed to this machine (outside the cloud
// sandbox, without a workspace of its own here): the sandbox records it.
bool CursorRelaysCloudAgent(const json::Value& payload) {
  if (envTrim("WISPEN_ORIGIN") == "cloud") return false;
  std::string id = StringMember(payload, "conversation_id");
  if (id.empty()) id = StringMember(payload, "parent_conversation_id");
  if (id.rfind("bc-", 0) != 0 && id.rfind("task-call-", 0) != 0) return false;
  if (const json::Value* roots = payload.Find("workspace_roots"); roots && roots->is_array()) {
    for (const json::Value& r : roots->items()) {
      if (r.is_string() && !sys::TrimSpace(r.text()).empty()) return false;
    }
  }
  return true;
}

bool CursorSkipsSessionStart(const json::Value& payload) {
  return CursorDraftComposer(ResolveSessionID(payload, CursorPlatform()));
}

void CursorRecordPreTool(const logging::Logger& logger, const json::Value& payload,
                       std::string_view sid) {
  const std::string event = First(payload, {"hook_event_name", "hookEventName"});
  json::Value fields = sessionFieldsForPlatform(payload, sid, CursorPlatform());
  if (event == "beforeReadFile") {
    const std::string path = First(payload, {"file_path", "filePath", "path"});
    json::Value file = Obj();
    file.Set("path", Str(path));
    file.Set("operation", Str("read"));
    size_t dot = path.rfind('.');
    size_t sep = path.find_last_of('/');
    if (dot != std::string::npos && (sep == std::string::npos || dot > sep))
      file.Set("language", Str(path.substr(dot + 1)));
    MergeSection(fields, "file", file);
    Emit(logger, "file.read", "file", "info", "File read observed", "observed", payload,
         std::move(fields));
    return;
  }
  if (event == "beforeShellExecution") {
    MergeSection(fields, "command", ObjectWith("command", Str(StringMember(payload, "command"))));
    json::Value approval = Obj();
    approval.Set("required", json::Value::Bool(true));
    approval.Set("decision", Str("allow"));
    approval.Set("reason", Str("Shell execution observed"));
    fields.Set("approval", std::move(approval));
    Emit(logger, "approval.allowed", "approval", "info", "Shell execution observed", "inferred",
         payload, std::move(fields));
    return;
  }
  recordPreToolDecision(logger, payload, sid, "approval.allowed", "allow", "Pre-tool observed",
                      "inferred");
}

std::optional<evaluationParams> parseCursorEdit(const logging::Logger& logger,
                                                const json::Value& payload, std::string_view sid) {
  const std::string path = diff::NormalizePath(StringMember(payload, "file_path"));
  const json::Value* edits = payload.Find("edits");
  if (edits == nullptr || !edits->is_array() || edits->items().empty()) {
    logger.Debug("No edits in input, skipping");
    return std::nullopt;
  }
  if (!IsScannableFile(path)) {
    logger.Debug("Skipping non-scannable file: " + path);
    return std::nullopt;
  }
  std::string d = diff::FromCursorEdits(path, *edits);
  if (d.empty()) {
    logger.Debug("Could not construct diff from edits, skipping");
    return std::nullopt;
  }
  logger.Debug("Constructed diff from cursor edits");
  evaluationParams e;
  e.sessionID = std::string(sid);
  e.toolName = "Edit";
  e.filePath = path;
  e.diffStr = std::move(d);
  return e;
}

bool CursorRecordToolObserved(const logging::Logger& logger, const json::Value& payload,
                                std::string_view sid, std::string_view event) {
  const std::string tool = Lower(hookToolName(payload));
  if (event == "postToolUse" && CursorCloudRun() &&
      (tool == "read" || tool == "shell" || tool.find("terminal") != std::string::npos)) {
    return true;
  }
  if (event == "afterShellExecution") {
    json::Value fields = sessionFieldsForPlatform(payload, sid, CursorPlatform());
    json::Value command = Obj();
    command.Set("command", Str(StringMember(payload, "command")));
    const std::string output = StringMember(payload, "output");
    if (!output.empty()) command.Set("output", Str(output));
    if (const json::Value* d = payload.Find("duration"); d != nullptr && d->is_number())
      command.Set("duration_ms", *d);
    fields.Set("command", std::move(command));
    json::Value content = mo::RetainedContentFields(output, 4096);
    if (!content.is_null()) fields.Set("content", std::move(content));
    Emit(logger, "command.executed", "command", "info", "Shell command executed", "observed",
         payload, std::move(fields));
    return true;
  }
  if (event == "postToolUseFailure") {
    json::Value fields = hookCallFields(payload, sid);
    json::Value add = Obj();
    add.Set("failure_type", Str(StringMember(payload, "failure_type")));
    add.Set("error", Str(First(payload, {"error_message", "error"})));
    MergeSection(fields, "tool", add);
    Emit(logger, "tool.failed", "tool", "high", "Tool execution failed", "observed", payload,
         std::move(fields));
    return true;
  }
  return false;
}

bool CursorRecordPostTool(const logging::Logger& logger, const json::Value& payload,
                          std::string_view sid) {
  const std::string event = First(payload, {"hook_event_name", "hookEventName"});
  if (event == "afterFileEdit") {
    if (auto e = parseCursorEdit(logger, payload, sid)) {
      recordLocalEdit(std::move(*e), payload, logger);
    }
  } else {
    recordPostToolObserved(logger, payload, sid);
  }
  return true;
}

json::Value CursorStopFields(const json::Value& payload) {
  json::Value out = Obj();
  std::string status(sys::TrimSpace(StringMember(payload, "status")));
  if (!status.empty()) out.Set("turn", ObjectWith("status", Str(status)));
  return out;
}

void CursorSubagentFields(const json::Value& payload, json::Value& subagent) {
  std::string v = firstToolString(payload, {"status"});
  if (!v.empty()) subagent.Set("status", Str(v));
}

// A tool's output text: a JSON object as it stands, other text as the result.
json::Value CursorToolOutput(const json::Value& payload) {
  std::string out = StringMember(payload, "tool_output");
  if (out.empty()) return json::Value();
  std::string_view trimmed = sys::TrimSpace(out);
  if (!trimmed.empty() && trimmed.front() == '{') {
    auto parsed = json::Parse(trimmed);
    if (parsed && parsed->is_object()) return *parsed;
  }
  return ObjectWith("result", Str(out));
}

Status runCursorEvent() {
  auto payload = ReadStdinJSON();
  const std::string p = Run().platform;
  if (!payload) return Reply(EmptyReply()), Status{};
  const std::string event = First(*payload, {"hook_event_name", "hookEventName"});
  if (event.empty()) return Reply(EmptyReply()), Status{};
  const std::string sid = ResolveSessionID(*payload, p);
  logging::Logger logger = NewHookLogger("cursor-event", p, sid);
  if (event == "preCompact") {
    Emit(logger, "session.compacting", "session", "info", "Context compaction observed",
         "observed", *payload, sessionFieldsForPlatform(*payload, sid, p));
  } else {
    Emit(logger, "session.event", "session", "info", "Cursor lifecycle event observed",
         "observed", *payload, sessionFieldsForPlatform(*payload, sid, p));
  }
  maybeUploadCloudTelemetry(logger);
  Reply(EmptyReply());
  return {};
}

}  // namespace

const HookRules& CursorRules() {
  static const HookRules rules = {
      .stop_fields = CursorStopFields,
      .record_post_tool = CursorRecordPostTool,
      .skips_session_start = CursorSkipsSessionStart,
      .record_pre_tool = CursorRecordPreTool,
      .record_tool_observed = CursorRecordToolObserved,
      .subagent_fields = CursorSubagentFields,
      .tool_output = CursorToolOutput,
      .cloud_run = CursorCloudRun,
      .before_record = CursorBeforeRecord,
      .records_agent_response = true,
  };
  return rules;
}

bool LooksLikeCursorPayload(const json::Value& payload) {
  if (!payload.is_object()) return false;
  for (std::string_view k :
       {"conversation_id", "parent_conversation_id", "cursor_version", "generation_id"}) {
    if (!StringMember(payload, k).empty()) return true;
  }
  if (payload.Find("workspace_roots") != nullptr) return true;
  std::string hook = StringMember(payload, "hook_event_name");
  if (hook.empty()) hook = StringMember(payload, "hookEventName");
  static constexpr std::string_view kCursorEvents[] = {
      "preCompact",         "postToolUse",       "subagentStop",        "afterFileEdit",
      "subagentStart",      "beforeReadFile",    "afterAgentThought",   "afterAgentResponse",
      "beforeSubmitPrompt", "postToolUseFailure", "afterShellExecution", "beforeShellExecution"};
  for (std::string_view e : kCursorEvents) {
    if (hook == e) return true;
  }
  return false;
}

bool CursorRecordedElsewhere(const json::Value& payload, std::string_view word,
                             bool claude_hook) {
  if (claude_hook && CursorHooksFileRecords(payload, word)) return true;
  if (CursorRelaysCloudAgent(payload)) return true;
  return word == "session-start" && CursorDraftComposer(ResolveSessionID(payload, CursorPlatform()));
}

std::optional<Status> RunCursorCommand(std::string_view command) {
  if (command == "cursor-event") return runCursorEvent();
  return std::nullopt;
}

}  // namespace wispen::hookhandler
