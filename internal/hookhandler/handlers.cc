// The handlers of the Claude-style hook commands: what each reads from the
// payload, the records it emits and the reply it writes. Every handler ends
// with its reply and status 0 unless the policy provider refuses the call.
#include "internal/hookhandler/handlers.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cctype>
#include <cstdio>

#include "internal/hookhandler/diff/diff.h"
#include "internal/hookhandler/handlers_detail.h"
#include "internal/hookhandler/hookhandler.h"
#include "internal/hookhandler/hookhandler_detail.h"
#include "internal/hookhandler/plugin_events.h"
#include "internal/hookhandler/state/state.h"
#include "lib/crypto/crypto.h"
#include "lib/packedtext/packed_text.h"
#include "lib/sys/sys.h"
#include "pkg/morvellanobserve/capture/hook_fields.h"
#include "pkg/morvellanobserve/capture/runtime_helpers.h"
#include "pkg/morvellanobserve/event/harness.h"
#include "runtimes/catalog/catalog.h"

namespace wispen::hookhandler {

namespace catalog = runtimes::catalog;

namespace fs = std::filesystem;
namespace mo = morvellanobserve;
using detail::MergeSection;
using detail::ObjectAt;
using detail::StringMember;

namespace {

using detail::Obj;
using detail::Str;
using detail::EmptyReply;
using detail::ObjectWith;
json::Value ContinueReply() { return ObjectWith("continue", json::Value::Bool(true)); }
json::Value AllowReply() { return ObjectWith("decision", Str("allow")); }
json::Value CursorAllowReply() { return ObjectWith("permission", Str("allow")); }

using detail::Lower;

using detail::First;

std::string HookEvent(const json::Value& payload) {
  if (const std::string_view member = runtimeEventMember(); !member.empty()) {
    if (std::string e = StringMember(payload, member); !e.empty()) return e;
  }
  return First(payload, {"hook_event_name", "hookEventName"});
}

std::string ToolName(const json::Value& payload) {
  std::string name = First(payload, {"tool_name", "toolName"});
  if (name.empty()) name = runtimeToolName(payload);
  return name;
}

using detail::IsFailureEvent;

void Reply(const json::Value& reply) { OutputJSON(reply); }

// How the run's runtime is told to go on.
runtimes::catalog::GoOnReply GoOn() {
  const std::optional<runtimes::catalog::Runtime> runtime = RuntimeOf(Run().platform);
  return runtime ? runtimes::catalog::GoOnReplyOf(*runtime) : runtimes::catalog::GoOnReply::kEmpty;
}

// Whether the run's runtime records session events without a session id.
bool RecordsWithoutSession() {
  const std::optional<runtimes::catalog::Runtime> runtime = RuntimeOf(Run().platform);
  return runtime && runtimes::catalog::RecordsWithoutSession(*runtime);
}

json::Value PromptOrEmpty() {
  return GoOn() == runtimes::catalog::GoOnReply::kContinue ? ContinueReply() : EmptyReply();
}

void Emit(const logging::Logger& logger, std::string_view action, std::string_view category,
          std::string_view severity, std::string_view message, std::string_view fidelity,
          const json::Value& payload, json::Value fields) {
  EmitHookEventWithFidelity(logger, action, category, severity, message, fidelity, payload,
                            std::move(fields));
}

// The tool fields of a call without a response.
json::Value CallFields(const json::Value& payload, std::string_view session_id) {
  json::Value fields = sessionFieldsForPlatform(payload, session_id, Run().platform);
  json::Value tool = toolFieldsWithResponse(ToolName(payload), resolveToolInput(payload),
                                            json::Value());
  for (json::Member& m : tool.mutable_members()) MergeSection(fields, m.key, std::move(m.value));
  return fields;
}

// Appends the session's id and harness to the file of shell exports the
// run's runtime reads into its session's commands, where it names one.
void exportSessionEnv(const logging::Logger& logger, std::string_view session_id) {
  const std::string harness = mo::NormalizeHarnessName(Run().platform);
  std::string_view variable;
  for (size_t i = 0; variable.empty() && i < catalog::kRuntimeCount; ++i) {
    const auto r = static_cast<catalog::Runtime>(i);
    if (!catalog::SessionEnvFile(r).empty() && catalog::Harness(r) == harness) {
      variable = catalog::SessionEnvFile(r);
    }
  }
  if (variable.empty()) return;
  const std::string path = sys::GetenvOr(variable);
  if (path.empty() || !logging::SafeSessionID(session_id)) return;
  const std::string text = "export WISPEN_SESSION_ID=" + std::string(session_id) +
                           "\nexport WISPEN_HARNESS=" + harness + "\n";
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  bool ok = fd >= 0 && ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  if (fd >= 0) ok = ::close(fd) == 0 && ok;
  if (!ok) logger.Warn("Failed to export the session id to " + std::string(variable));
}

void CleanupStale(const logging::Logger& logger) {
  auto n = state::CleanupStaleForPlatform(Run().platform);
  if (n && *n > 0) logger.Info("Cleaned up " + std::to_string(*n) + " stale sessions");
}

void RotateDiagnosticLog(const logging::Logger& logger) {
  auto r = logging::RotateLogIfNeededForPlatform(Run().platform);
  if (r && *r) logger.Info("Rotated log file (exceeded size limit)");
}

// Session handlers.
Status runSessionStart() {
  auto payload = ReadStdinJSON();
  const std::string p = Run().platform;
  logging::Logger logger = logging::NewLoggerForPlatform("session-start", p);
  if (!payload) return Reply(EmptyReply()), Status{};
  if (runtimeSkipsSessionStart(*payload)) return Reply(EmptyReply()), Status{};
  if (Status s = CloudResetFromEnv(); !s) {
    logger.Warn("Failed to reset cloud telemetry log", {{"error", Str(s.error().Message())}});
  }
  const std::string sid = ResolveSessionID(*payload, p);
  if (sid.empty()) {
    if (RecordsWithoutSession()) {
      logger.Info("Session initialized");
      Emit(logger, "session.started", "session", "info", "Agent session started", "observed",
           *payload, sessionFieldsForPlatform(*payload, sid, p));
    }
    return Reply(EmptyReply()), Status{};
  }
  logging::Logger slog = logging::NewSessionLogger("session-start", p, sid);
  RotateDiagnosticLog(slog);
  CleanupStale(slog);
  if (Status s = state::NewSessionState(sid, p).Register(); !s) {
    slog.Warn("Failed to record session state", {{"error", Str(s.error().Message())}});
  }
  slog.Info("Session initialized");
  Emit(slog, "session.started", "session", "info", "Agent session started", "observed", *payload,
       sessionFieldsForPlatform(*payload, sid, p));
  exportSessionEnv(slog, sid);
  Reply(EmptyReply());
  return {};
}

Status runSessionEnd() {
  auto payload = ReadStdinJSON();
  const std::string p = Run().platform;
  logging::Logger logger = logging::NewLoggerForPlatform("session-end", p);
  if (!payload) return Reply(EmptyReply()), Status{};
  const std::string sid = ResolveSessionID(*payload, p);
  if (sid.empty()) {
    logger.Info("Session ended", {{"platform", Str(p)}});
    if (RecordsWithoutSession()) {
      Emit(logger, "session.ended", "session", "info", "Agent session ended", "observed",
           *payload, sessionFieldsForPlatform(*payload, sid, p));
    }
    uploadCloudTelemetry(logger, true);
  } else {
    logging::Logger slog = logging::NewSessionLogger("session-end", p, sid);
    slog.Info("Session ended", {{"session_id", Str(sid)}, {"platform", Str(p)}});
    Emit(slog, "session.ended", "session", "info", "Agent session ended", "observed", *payload,
         sessionFieldsForPlatform(*payload, sid, p));
    uploadCloudTelemetry(slog, true);
    const fs::path log = logging::GetSessionLogFile(p, sid);
    std::error_code ec;
    if (!log.empty() && !fs::remove(log, ec) && ec && ec != std::errc::no_such_file_or_directory) {
      logger.Warn("Failed to remove session log", {{"error", Str(ec.message())}});
    }
  }
  CleanupStale(logger);
  Reply(EmptyReply());
  return {};
}

Status runPromptSubmit() {
  auto payload = ReadStdinJSON();
  const std::string p = Run().platform;
  if (!payload) return Reply(PromptOrEmpty()), Status{};
  if (runtimeSkipsPrompt(*payload)) return Reply(PromptOrEmpty()), Status{};
  const std::string sid = ResolveSessionID(*payload, p);
  logging::Logger logger = NewHookLogger("prompt-submit", p, sid);
  logger.Debug("Prompt submit observed");
  std::optional<json::Value> own_fields = runtimePromptFields(*payload, sid);
  json::Value fields =
      own_fields ? std::move(*own_fields) : sessionFieldsForPlatform(*payload, sid, p);
  std::string text;
  const std::optional<runtimes::catalog::Runtime> runtime = RuntimeOf(p);
  if (runtime && !runtimes::catalog::PromptMembers(*runtime).empty()) {
    text = detail::FirstOrExtra(*payload, runtimes::catalog::PromptMembers(*runtime),
                                runtimes::catalog::PayloadExtra(*runtime));
  } else if (std::optional<std::string> own = runtimePromptText(*payload)) {
    text = std::move(*own);
  }
  if (text.empty()) {
    text = First(*payload, {"prompt", "user_prompt", "userPrompt", "text", "promptText", "input"});
  }
  if (!text.empty()) {
    setPromptFields(fields, text);
    emitPromptSubmitted(logger, *payload, fields, text);
    if (runtimeRemembersPrompt() && !sid.empty()) {
      if (Status s = state::NewSessionState(sid, p).SetPromptEmitted(); !s) {
        logger.Warn("Failed to persist prompt state", {{"error", Str(s.error().Message())}});
      }
    }
  }
  maybeUploadCloudTelemetry(logger);
  Reply(PromptOrEmpty());
  return {};
}

void emitPreToolDecision(const logging::Logger& logger, const json::Value& payload,
                         std::string_view sid, std::string_view action, std::string_view decision,
                         std::string_view message, std::string_view fidelity) {
  json::Value fields = CallFields(payload, sid);
  json::Value approval = Obj();
  approval.Set("required", json::Value::Bool(true));
  approval.Set("decision", Str(decision));
  approval.Set("reason", Str("Pre-tool observed"));
  if (action == "approval.requested") approval.Set("reason", Str(""));
  MergeSection(fields, "approval", approval);
  Emit(logger, action, "approval", "info", message, fidelity, payload, std::move(fields));
}

Status runPreTool() {
  auto payload = ReadStdinJSON();
  const std::string p = Run().platform;
  auto reply = [&] {
    switch (GoOn()) {
      case runtimes::catalog::GoOnReply::kContinue:
        return Reply(CursorAllowReply());
      case runtimes::catalog::GoOnReply::kDecision:
        return Reply(AllowReply());
      case runtimes::catalog::GoOnReply::kNoneBeforeTool:
        return;
      case runtimes::catalog::GoOnReply::kEmpty:
        break;
    }
    Reply(EmptyReply());
  };
  if (!payload) return reply(), Status{};
  const std::string sid = ResolveSessionID(*payload, p);
  logging::Logger logger = NewHookLogger("pre-tool", p, sid);
  logger.Debug("Pre-tool observed");
  if (auto denial = enforcePolicy(logger, *payload, sid, "pre-tool")) {
    emitDenial(*denial);
    return {};
  }
  if (runtimeRecordPreTool(logger, *payload, sid)) {
    maybeUploadCloudTelemetry(logger);
    return reply(), Status{};
  }
  runtimeBeforePreTool(logger, *payload, sid);
  const std::optional<runtimes::catalog::Runtime> runtime = RuntimeOf(p);
  if (runtime && runtimes::catalog::PreToolRecordsInvocation(*runtime)) {
    Emit(logger, "tool.invoked", "tool", "info", "Tool invocation observed", "observed", *payload,
         CallFields(*payload, sid));
  } else {
    emitPreToolDecision(logger, *payload, sid, "approval.allowed", "allow", "Pre-tool observed",
                        "inferred");
  }
  reply();
  return {};
}

// Post-tool.
std::optional<evaluationParams> parseClaudeCopilotInput(const logging::Logger& logger,
                                                        const json::Value& payload) {
  const std::string p = Run().platform;
  std::string sid, tool;
  // The tool's input and response where they are read as they stand in the
  // payload (not copied: an edit's texts are its largest part), else built.
  json::Value built_input, built_response;
  const json::Value* input_at = &built_input;
  const json::Value* response_at = &built_response;
  const std::optional<runtimes::catalog::Runtime> runtime = RuntimeOf(p);
  if (runtime && runtimes::catalog::ToolPayloadResolved(*runtime)) {
    sid = ResolveSessionID(payload, p);
    tool = First(payload, {"toolName", "tool_name"});
    if (tool.empty()) tool = runtimeToolName(payload);
    built_input = resolveToolInput(payload);
    built_response = resolveToolResponse(payload, p);
  } else {
    sid = StringMember(payload, "session_id");
    tool = StringMember(payload, "tool_name");
    if (const json::Value* v = payload.Find("tool_input")) input_at = v;
    if (const json::Value* v = payload.Find("tool_response")) response_at = v;
  }
  const json::Value& input = *input_at;
  const json::Value& response = *response_at;
  if (!isFileEditTool(p, tool)) return std::nullopt;
  if (runtimeResponseErrorFailsEdit(p) && response.is_object() &&
      !StringMember(response, "error").empty())
    return std::nullopt;
  if (runtimeFailedResultFailsEdit(p)) {
    json::Value scratch = Obj();
    auto failed = applyRuntimeToolResult(p, scratch, tool, payload, input, response);
    if (failed && *failed) return std::nullopt;
  }
  if ((runtimeFailureEventFailsEdit(p) || PlatformHolds(p, catalog::FailureEventFailsEdit)) &&
      IsFailureEvent(First(payload, {"hook_event_name", "hookEventName"})))
    return std::nullopt;
  std::string path = firstToolStringAcross(
      {&input, &response},
      {"file_path", "filePath", "path", "Path", "AbsolutePath", "absolute_path", "notebook_path"});
  path = diff::NormalizePath(path);
  if (path.empty()) return std::nullopt;
  if (!IsScannableFile(path)) {
    logger.Debug("Skipping non-scannable file: " + path);
    return std::nullopt;
  }
  logger.Debug("Constructing diff", {{"tool_name", Str(tool)},
                                     {"file_path", Str(path)},
                                     {"has_input", json::Value::Bool(!input.is_null())},
                                     {"has_response", json::Value::Bool(!response.is_null())}});
  std::string d = diff::FromToolResponse(tool, input, response);
  if (d.empty()) {
    logger.Debug("Could not construct diff, skipping");
    return std::nullopt;
  }
  evaluationParams e;
  e.sessionID = sid;
  e.toolName = tool;
  e.filePath = path;
  e.diffStr = std::move(d);
  e.fileOperation = editOperation(tool, input, response);
  return e;
}

void emitPostToolObserved(const logging::Logger& logger, const json::Value& payload,
                          std::string_view sid) {
  const std::string p = Run().platform;
  const std::string event = HookEvent(payload);
  if (runtimeRecordToolObserved(logger, payload, sid, event)) return;
  const std::string tool = ToolName(payload);
  const json::Value input = resolveToolInput(payload);
  const json::Value response = resolveToolResponse(payload, p);
  json::Value fields = sessionFieldsForPlatform(payload, sid, p);
  json::Value tf = toolFieldsWithResponse(tool, input, response);
  for (json::Member& m : tf.mutable_members()) MergeSection(fields, m.key, std::move(m.value));
  if (PlatformHolds(p, catalog::ShellFailureInError) &&
      applyClaudeBashResult(fields, tool, response)) {
    Emit(logger, "command.executed", "command", "high", "Shell command failed", "observed",
         payload, std::move(fields));
    return;
  }
  if (auto failed = applyRuntimeToolResult(p, fields, tool, payload, input, response)) {
    if (*failed) {
      if (runtimeFailedShellIsCommand(p) &&
          runtimeToolAction(p, tool, input, payload) == "command.executed") {
        Emit(logger, "command.executed", "command", "high", "Shell command failed", "observed",
             payload, std::move(fields));
      } else {
        Emit(logger, "tool.failed", "tool", "high", "Tool execution failed", "observed", payload,
             std::move(fields));
      }
      return;
    }
  }
  if (IsFailureEvent(event) || !StringMember(payload, "error").empty()) {
    Emit(logger, "tool.failed", "tool", "high", "Tool execution failed", "observed", payload,
         std::move(fields));
    return;
  }
  std::string action = actionForTool(event, tool, input);
  if (action == "file.modified") action = fileEditAction(editOperation(tool, input, response));
  applyIngestedToolResult(fields, action, tool, response);
  Emit(logger, action, categoryForAction(action) == "approval" ? "tool" : categoryForAction(action),
       "info", action == "command.executed" ? "Shell command executed" : "Tool execution observed",
       "observed", payload, std::move(fields));
}

Status runPostTool() {
  auto payload = ReadStdinJSON();
  const std::string p = Run().platform;
  if (!payload) return Reply(EmptyReply()), Status{};
  const std::string sid = ResolveSessionID(*payload, p);
  logging::Logger logger = NewHookLogger("post-tool-async-scan", p, sid);
  bool upload = true;
  if (std::optional<bool> own = runtimeRecordPostTool(logger, *payload, sid)) {
    upload = *own;
  } else if (auto edits = parseRuntimeEdits(logger, p, *payload, sid)) {
    if (edits->empty()) {
      emitPostToolObserved(logger, *payload, sid);
    } else {
      for (evaluationParams& e : *edits) recordLocalEdit(std::move(e), *payload, logger);
      if (runtimeHasMultiEditParser(p)) upload = false;
    }
  } else if (auto e = parseClaudeCopilotInput(logger, *payload)) {
    recordLocalEdit(std::move(*e), *payload, logger);
  } else {
    emitPostToolObserved(logger, *payload, sid);
  }
  if (upload) maybeUploadCloudTelemetry(logger);
  Reply(EmptyReply());
  return {};
}

// Stop.
json::Value stopFields(const json::Value& payload, std::string_view sid) {
  const std::string p = Run().platform;
  json::Value fields = sessionFieldsForPlatform(payload, sid, p);
  json::Value add = runtimeStopFields(payload);
  for (json::Member& m : add.mutable_members()) MergeSection(fields, m.key, std::move(m.value));
  return fields;
}

Status runStop() {
  const auto started = std::chrono::steady_clock::now();
  auto payload = ReadStdinJSON();
  const std::string p = Run().platform;
  const std::optional<runtimes::catalog::Runtime> runtime = RuntimeOf(p);
  const json::Value reply =
      GoOn() == runtimes::catalog::GoOnReply::kDecision ? AllowReply() : EmptyReply();
  if (!payload) return Reply(reply), Status{};
  auto [sid, transcript] = ResolveSessionIDWithTranscript(*payload, p);
  logging::Logger logger = NewHookLogger("stop", p, sid);
  logger.Debug("Stop hook called", {{"session_id", Str(sid)},
                                    {"has_transcript", json::Value::Bool(!transcript.empty())},
                                    {"platform", Str(p)}});
  std::string text;
  if (runtime) text = detail::FirstOf(*payload, runtimes::catalog::FinalReplyMembers(*runtime));
  if (!text.empty()) {
    emitAssistantMessage(logger, *payload, sessionFieldsForPlatform(*payload, sid, p), text);
  }
  auto turn_end = [&] {
    Emit(logger, "turn.completed", "session", "info", "Agent turn completed", "observed",
         *payload, stopFields(*payload, sid));
  };
  if (sid.empty()) {
    if (RecordsWithoutSession()) {
      logger.Info("stop completed");
      turn_end();
    }
    uploadCloudTelemetry(logger, true);
    return Reply(reply), Status{};
  }
  RotateDiagnosticLog(logger);
  runtimeAfterStop(logger, *payload, sid);
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::steady_clock::now() - started)
                      .count();
  logger.Info("stop completed", {{"elapsed_ms", json::Value::Int(ms)}});
  turn_end();
  uploadCloudTelemetry(logger, true);
  Reply(reply);
  return {};
}

// Permission requests.
Status runPermissionRequest() {
  auto payload = ReadStdinJSON();
  const std::string p = Run().platform;
  if (!payload) return Reply(EmptyReply()), Status{};
  const std::string sid = ResolveSessionID(*payload, p);
  logging::Logger logger = NewHookLogger("permission-request", p, sid);
  if (auto denial = enforcePolicy(logger, *payload, sid, "permission-request")) {
    emitDenial(*denial);
    return {};
  }
  if (!emitRuntimePermission(logger, *payload, sid)) {
    emitPreToolDecision(logger, *payload, sid, "approval.requested", "requested",
                        "Permission request observed", "observed");
  }
  Reply(EmptyReply());
  return {};
}

// Subagents and compaction.
Status runSubagentLifecycle(bool start) {
  auto read = ReadStdinJSON();
  const std::string p = Run().platform;
  if (!read) return Reply(EmptyReply()), Status{};
  json::Value payload = *read;
  std::string sid = ResolveSessionID(payload, p);
  if (sid.empty()) return Reply(EmptyReply()), Status{};
  std::string child, child_prompt;
  if (!start) runtimeSubagentStopParent(payload, sid, child, child_prompt);
  logging::Logger logger = NewHookLogger("subagent", p, sid);
  json::Value fields = sessionFieldsForPlatform(payload, sid, p);
  json::Value sub = Obj();
  auto text = [&](const char* key, std::initializer_list<std::string_view> keys) {
    std::string v = firstToolString(payload, keys);
    if (!v.empty()) sub.Set(key, Str(v));
  };
  text("id", {"subagent_id", "subagentId", "agent_id", "agentId"});
  text("type", {"subagent_type", "subagentType", "agent_type", "agentType"});
  runtimeSubagentFields(payload, sub);
  if (sub.Find("summary") == nullptr) text("summary", {"summary"});
  if (const json::Value* d = payload.Find("duration_ms"); d != nullptr && d->is_number())
    sub.Set("duration_ms", *d);
  if (!child.empty()) {
    sub.Set("child_session_id", Str(child));
  } else {
    text("child_session_id", {"child_session_id", "childSessionId"});
  }
  if (!child_prompt.empty()) sub.Set("child_prompt_id", Str(child_prompt));
  text("description", {"description"});
  text("parent_conversation", {"parent_conversation_id"});
  text("tool_call_id", {"tool_call_id"});
  text("model", {"subagent_model"});
  for (const char* k : {"message_count", "tool_call_count"}) {
    if (const json::Value* v = payload.Find(k); v != nullptr && v->is_number()) sub.Set(k, *v);
  }
  if (sub.size() > 0) fields.Set("subagent", std::move(sub));
  if (!child.empty()) MergeSection(fields, "session", ObjectWith("id", Str(sid)));
  if (start) {
    Emit(logger, "subagent.started", "session", "info", "Subagent started", "observed", payload,
         std::move(fields));
  } else {
    Emit(logger, "subagent.stopped", "session", "info", "Subagent stopped", "observed", payload,
         std::move(fields));
  }
  maybeUploadCloudTelemetry(logger);
  Reply(EmptyReply());
  return {};
}

Status runCompaction(bool pre) {
  auto payload = ReadStdinJSON();
  const std::string p = Run().platform;
  if (!payload) return Reply(PromptOrEmpty()), Status{};
  const std::string sid = ResolveSessionID(*payload, p);
  logging::Logger logger = NewHookLogger("compaction", p, sid);
  if (pre) {
    Emit(logger, "session.compacting", "session", "info", "Context compaction started",
         "observed", *payload, sessionFieldsForPlatform(*payload, sid, p));
  } else {
    Emit(logger, "session.compacted", "session", "info", "Context compaction completed",
         "observed", *payload, sessionFieldsForPlatform(*payload, sid, p));
  }
  Reply(PromptOrEmpty());
  return {};
}

Status runAgentResponse() {
  auto payload = ReadStdinJSON();
  const std::string p = Run().platform;
  if (payload && runtimeRecordsAgentResponse()) {
    const std::string sid = ResolveSessionID(*payload, p);
    logging::Logger logger = NewHookLogger("agent-response", p, sid);
    emitAssistantMessage(logger, *payload, sessionFieldsForPlatform(*payload, sid, p),
                         StringMember(*payload, "text"));
  }
  Reply(PromptOrEmpty());
  return {};
}

Status runAgentThought() {
  auto payload = ReadStdinJSON();
  const std::string p = Run().platform;
  if (!payload) return Reply(PromptOrEmpty()), Status{};
  const std::string sid = ResolveSessionID(*payload, p);
  logging::Logger logger = NewHookLogger("agent-thought", p, sid);
  logger.Debug("Agent thought observed");
  const std::string text = First(*payload, {"text", "thought", "thinking"});
  if (text.empty()) return Reply(PromptOrEmpty()), Status{};
  json::Value fields = sessionFieldsForPlatform(*payload, sid, p);
  json::Value part = Obj();
  part.Set("type", Str("reasoning"));
  part.Set("content", Str(text));
  json::Value parts = json::Value::Array();
  parts.Append(std::move(part));
  json::Value msg = Obj();
  msg.Set("role", Str("assistant"));
  msg.Set("parts", std::move(parts));
  json::Value messages = json::Value::Array();
  messages.Append(std::move(msg));
  ObjectAt(ObjectAt(fields, "gen_ai"), "output").Set("messages", std::move(messages));
  json::Value content = mo::RetainedContentFields(text, 4096);
  if (!content.is_null()) fields.Set("content", std::move(content));
  json::Value raw = Obj();
  for (const char* k : {"duration_ms", "durationMs"}) {
    const json::Value* v = payload->Find(k);
    if (v != nullptr && v->is_number() && v->AsInt64() && raw.Find("duration_ms") == nullptr)
      raw.Set("duration_ms", json::Value::Int(*v->AsInt64()));
  }
  if (std::string g = First(*payload, {"generation_id", "generationId"}); !g.empty())
    raw.Set("generation_id", Str(g));
  if (raw.size() > 0) ObjectAt(fields, "raw").Set(p, std::move(raw));
  Emit(logger, "agent.reasoning", "session", "info", "Agent reasoning captured", "observed",
       *payload, std::move(fields));
  Reply(PromptOrEmpty());
  return {};
}

}  // namespace

std::optional<Status> RunHandler(std::string_view command) {
  if (command == "session-start") return runSessionStart();
  if (command == "session-end") return runSessionEnd();
  if (command == "prompt-submit") return runPromptSubmit();
  if (command == "pre-tool") return runPreTool();
  if (command == "post-tool") return runPostTool();
  if (command == "stop") return runStop();
  if (command == "permission-request") return runPermissionRequest();
  if (command == "subagent-start") return runSubagentLifecycle(true);
  if (command == "subagent-stop") return runSubagentLifecycle(false);
  if (command == "pre-compact") return runCompaction(true);
  if (command == "post-compact") return runCompaction(false);
  if (command == "agent-response") return runAgentResponse();
  if (command == "agent-thought") return runAgentThought();
  if (Run().runtimes.run_event_command != nullptr) {
    return Run().runtimes.run_event_command(command);
  }
  return std::nullopt;
}

namespace {

// Packed (lib/packedtext): a table of string_view would be pointers for the
// start to relocate.
constexpr std::array<std::string_view, 31> kScannableExtensionList = {
    ".js",  ".jsx", ".ts",  ".tsx", ".mjs",   ".cjs", ".py",  ".pyw", ".java", ".kt", ".kts",
    ".go",  ".rs",  ".c",   ".h",   ".cpp",   ".cc",  ".cxx", ".hpp", ".hxx",  ".cs", ".rb",
    ".php", ".swift", ".sol", ".sh", ".bash", ".zsh", ".sql", ".yaml", ".yml"};
constexpr auto kScannableExtensions = packedtext::Pack<kScannableExtensionList>();

}  // namespace

bool IsScannableFile(std::string_view path) {
  size_t sep = path.find_last_of("/\\");
  std::string_view base = sep == std::string_view::npos ? path : path.substr(sep + 1);
  size_t dot = base.rfind('.');
  if (dot == std::string_view::npos) return false;
  const std::string ext = Lower(base.substr(dot));
  return kScannableExtensions.Contains(ext);
}

void uploadCloudTelemetry(const logging::Logger& logger, bool force) {
  Status s = CloudUpload(force, std::chrono::seconds(10));
  if (!s) {
    logger.Warn("Cloud telemetry upload failed",
                {{"error", Str(s.error().Message())}, {"force", json::Value::Bool(force)}});
  }
}

void maybeUploadCloudTelemetry(const logging::Logger& logger) {
  if (runtimeCloudRun()) uploadCloudTelemetry(logger, true);
}

std::string hookToolName(const json::Value& payload) { return ToolName(payload); }

json::Value hookCallFields(const json::Value& payload, std::string_view session_id) {
  return CallFields(payload, session_id);
}

void recordPreToolDecision(const logging::Logger& logger, const json::Value& payload,
                           std::string_view session_id, std::string_view action,
                           std::string_view decision, std::string_view message,
                           std::string_view fidelity) {
  emitPreToolDecision(logger, payload, session_id, action, decision, message, fidelity);
}

void recordPostToolObserved(const logging::Logger& logger, const json::Value& payload,
                            std::string_view session_id) {
  emitPostToolObserved(logger, payload, session_id);
}

}  // namespace wispen::hookhandler
