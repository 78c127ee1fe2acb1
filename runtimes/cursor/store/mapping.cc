#include "runtimes/cursor/store/mapping.h"

#include <fmt/core.h>

#include <cctype>
#include <chrono>

#include "internal/sessionsync/fields.h"
#include "lib/crypto/crypto.h"
#include "lib/sys/sys.h"
#include "pkg/morvellanobserve/capture/handoff_marker.h"
#include "pkg/morvellanobserve/sanitize/fit.h"
#include "runtimes/cursor/store/cursorsession_detail.h"

namespace wispen::cursorsession {

namespace mo = morvellanobserve;
using json::Value;

namespace {

constexpr crypto::UuidBytes kNamespace = {0x50, 0x73, 0x15, 0x64, 0xc6, 0x90, 0x44, 0x0f,
                                          0x91, 0x4a, 0x42, 0x31, 0x77, 0xe1, 0x82, 0x9c};

using detail::Lower;

bool Contains(std::string_view s, std::initializer_list<std::string_view> words) {
  for (auto w : words) {
    if (s.find(w) != std::string_view::npos) return true;
  }
  return false;
}

using detail::Blank;

std::string FirstArg(const std::optional<Value>& args,
                     std::initializer_list<std::string_view> keys) {
  if (!args || !args->is_object()) return "";
  for (auto key : keys) {
    const Value* v = args->Find(key);
    if (v != nullptr && v->is_string() && !Blank(v->text())) return v->text();
  }
  return "";
}

mo::GenAIInfo& WithGenAI(mo::Event& ev) {
  if (!ev.gen_ai) ev.gen_ai = mo::GenAIInfo{};
  return *ev.gen_ai;
}

std::string ReplaceNewlines(std::string_view text, std::string_view with) {
  std::string out;
  for (char c : text) {
    if (c == '\n') {
      out += with;
    } else {
      out.push_back(c);
    }
  }
  return out;
}

class Mapper {
 public:
  Mapper(const HarnessIdentity& id, const TraceRef& ref) : id_(id), ref_(ref) {}

  mo::Event Base(std::string action, std::string category, std::string severity,
                 std::string_view suffix, const Record& r) const {
    mo::Event ev =
        mo::NewEvent(std::move(action), std::move(category), std::move(severity),
                     mo::HarnessInfo{.name = id_.Name, .collection_method = "poll"}, "",
                     id_.DisplayName + std::string(suffix), "local", std::nullopt, "observed");
    const int64_t ms = r.TimestampMS > 0 ? r.TimestampMS : ref_.UpdatedAtUnixMS;
    if (ms > 0) {
      ev.timestamp =
          mo::FormatTimestamp(sys::FromUnixMillis(ms));
    }
    ev.session = mo::SessionInfo{.id = ref_.ID, .working_directory = ref_.Workspace};
    if (!r.Model.empty()) ev.model = mo::SplitModelProvider(r.Model).model;
    if (r.ContextUsedTokens > 0 || r.ContextLimitTokens > 0) {
      mo::GenAIContextInfo ctx;
      if (r.ContextUsedTokens > 0) ctx.used_tokens = r.ContextUsedTokens;
      if (r.ContextLimitTokens > 0) ctx.limit_tokens = r.ContextLimitTokens;
      WithGenAI(ev).context = ctx;
    }
    return ev;
  }

  void Raw(mo::Event& ev, const Record& r) const {
    Value raw = Value::Object();
    raw.Set("source", Value::String(ref_.Kind));
    raw.Set("source_path", Value::String(ref_.SourcePath));
    raw.Set("native_id", Value::String(r.NativeID));
    raw.Set("order", Value::Int(r.Order));
    if (!r.Subtype.empty()) raw.Set("subtype", Value::String(r.Subtype));
    if (r.Data && r.Data->is_object() && r.Data->size() > 0) raw.Set("data", *r.Data);
    ev.raw[id_.RawKey] = std::move(raw);
  }

  static void ApplyTool(mo::Event& ev, const Record& r) {
    mo::ToolInfo tool;
    tool.name = r.ToolName;
    tool.path = detail::pathFromArgs(r.Args);
    tool.command = detail::commandFromArgs(r.Args);
    ev.tool = std::move(tool);
    mo::GenAIInfo& g = WithGenAI(ev);
    g.operation = mo::GenAIOperationInfo{.name = "execute_tool"};
    mo::GenAIToolCallInfo call;
    call.id = r.CallID;
    if (r.Args) call.arguments = *r.Args;
    if (r.Type == "tool_result" && !Blank(r.Output)) call.result = Value::String(r.Output);
    g.tool = mo::GenAIToolInfo{.call = std::move(call), .name = r.ToolName};
  }

  static void ApplyCommand(mo::Event& ev, const Record& r) {
    mo::CommandInfo cmd;
    cmd.command = detail::commandFromArgs(r.Args);
    if (!Blank(r.Output)) {
      cmd.output = r.Output;
      ev.content = mo::RetainedContent(r.Output, 4096);
    }
    if (r.DurationMS > 0) cmd.duration_ms = r.DurationMS;
    ev.command = std::move(cmd);
  }

  static void ApplyFile(mo::Event& ev, const Record& r) {
    mo::FileInfo file;
    file.path = detail::pathFromArgs(r.Args);
    file.operation = detail::fileOperation(r.ToolName);
    if (!file.path.empty()) file.language = detail::fileLanguage(file.path);
    std::string diff = detail::diffFromArgs(r.Args);
    if (!diff.empty()) {
      ev.content = mo::RetainedContent(diff, 4096);
      if (ev.content) {
        file.diff_hash = ev.content->hash;
        file.diff_bytes = ev.content->bytes;
      }
      file.diff = std::move(diff);
    }
    ev.file = std::move(file);
  }

  // The main event of a record; nullopt when it yields none.
  std::optional<mo::Event> Map(const Record& r) const {
    if (r.Type == "error") {
      mo::Event ev = Base("tool.failed", "tool", "high", " session error", r);
      if (!Blank(r.Content)) ev.message = r.Content;
      ev.error = mo::ErrorInfo{.type = id_.RawKey + "_session_error"};
      Raw(ev, r);
      return ev;
    }
    if (r.Type == "tool_call") {
      mo::Event ev = Base("tool.invoked", "tool", "info", " tool invoked", r);
      ApplyTool(ev, r);
      Raw(ev, r);
      return ev;
    }
    if (r.Type == "agent_text") {
      if (Blank(r.Content)) return std::nullopt;
      mo::Event ev = Base("agent.message", "session", "info", " agent message", r);
      ev.content = mo::RetainedContent(r.Content, 2048);
      WithGenAI(ev).output =
          mo::GenAIOutputInfo{.messages = sessionsync::OnePartMessages("assistant", "text", r.Content)};
      Raw(ev, r);
      return ev;
    }
    if (r.Type == "tool_result") {
      detail::ToolClass cls = detail::classifyTool(r.ToolName, r);
      mo::Event ev = Base(cls.action, cls.category, "info", cls.suffix, r);
      ApplyTool(ev, r);
      if (r.Status == "error") ev.error = mo::ErrorInfo{.type = "tool_execution_failed"};
      if (cls.action == "command.executed") {
        ApplyCommand(ev, r);
      } else if (cls.action.starts_with("file.")) {
        ApplyFile(ev, r);
      } else if (cls.action == "mcp.tool_invoked") {
        ev.mcp = mo::MCPInfo{.tool = r.ToolName};
      }
      Raw(ev, r);
      return ev;
    }
    if (r.Type == "system_event") {
      mo::Event ev = Base("session.compacting", "session", "info", " compacted session history", r);
      Raw(ev, r);
      return ev;
    }
    if (r.Type == "user_message") {
      if (Blank(r.Content)) return std::nullopt;
      mo::Event ev = Base("prompt.submitted", "prompt", "info", " prompt submitted", r);
      ev.prompt = mo::PromptInfo{.text = r.Content};
      ev.content = mo::RetainedContent(r.Content, 4096);
      WithGenAI(ev).input = mo::GenAIInputInfo{.messages = sessionsync::OnePartMessages("user", "text", r.Content)};
      Raw(ev, r);
      return ev;
    }
    if (r.Type == "agent_thinking") {
      if (Blank(r.Content)) return std::nullopt;
      mo::Event ev = Base("agent.reasoning", "session", "info", " agent reasoning", r);
      ev.content = mo::RetainedContent(r.Content, 4096);
      WithGenAI(ev).output =
          mo::GenAIOutputInfo{.messages = sessionsync::OnePartMessages("assistant", "reasoning", r.Content)};
      Raw(ev, r);
      return ev;
    }
    return std::nullopt;
  }

  std::optional<mo::Event> Handoff(const Record& r) const {
    auto marker = mo::ParseHandoffMarker(r.Content);
    if (!marker) return std::nullopt;
    mo::Event base = Base("session.handoff", "session", "info", "", r);
    base.message = "Session continued from a " + marker->harness + " session";
    base.handoff =
        mo::HandoffInfo{.source_harness = marker->harness, .source_session_id = marker->session_id};
    return base;
  }

 private:
  const HarnessIdentity& id_;
  const TraceRef& ref_;
};

}  // namespace

namespace detail {

std::string pathFromArgs(const std::optional<Value>& args) {
  return FirstArg(args, {"path", "file_path", "filePath", "targetFile", "target_file",
                         "target_path", "relativeWorkspacePath"});
}

std::string commandFromArgs(const std::optional<Value>& args) {
  return FirstArg(args, {"command", "cmd", "commandLine"});
}

ToolClass classifyTool(std::string_view raw_name, const Record& r) {
  const std::string name = Lower(raw_name);
  const bool has_path = !pathFromArgs(r.Args).empty();
  if (name.starts_with("mcp_") || Contains(name, {"__"})) {
    return {"mcp.tool_invoked", "mcp", " MCP tool invoked"};
  }
  if (!commandFromArgs(r.Args).empty() ||
      Contains(name, {"terminal", "command", "bash", "shell"})) {
    return {"command.executed", "command", " command executed"};
  }
  if (has_path && Contains(name, {"read", "grep", "search", "list"})) {
    return {"file.read", "file", " file read"};
  }
  if (has_path && Contains(name, {"write", "create"})) {
    return {"file.created", "file", " file created"};
  }
  if (has_path && Contains(name, {"edit", "delete", "apply"})) {
    return {"file.modified", "file", " file modified"};
  }
  if (has_path) return {"tool.completed", "tool", " tool completed"};
  if (r.Status == "error") return {"tool.failed", "tool", " tool failed"};
  return {"tool.completed", "tool", " tool completed"};
}

std::string fileOperation(std::string_view raw_name) {
  const std::string name = Lower(raw_name);
  if (Contains(name, {"read", "grep", "search", "list"})) return "read";
  if (Contains(name, {"write", "create"})) return "create";
  return "modify";
}

std::string fileLanguage(std::string_view path) {
  size_t sep = path.find_last_of("/\\");
  std::string_view last = sep == std::string_view::npos ? path : path.substr(sep + 1);
  size_t dot = last.rfind('.');
  if (dot == std::string_view::npos) return "";
  return std::string(last.substr(dot + 1));
}

std::string diffFromArgs(const std::optional<Value>& args) {
  if (!args || !args->is_object()) return "";
  const Value* old_v = args->Find("old_string");
  const Value* new_v = args->Find("new_string");
  if (old_v == nullptr || new_v == nullptr || !old_v->is_string() || !new_v->is_string()) {
    return "";
  }
  std::string out;
  const std::string path = pathFromArgs(args);
  if (!path.empty()) out += "--- a/" + path + "\n+++ b/" + path + "\n";
  out += "-" + ReplaceNewlines(old_v->text(), "\n-");
  out += "\n+" + ReplaceNewlines(new_v->text(), "\n+");
  out += "\n";
  return out;
}

}  // namespace detail

std::string cursorEventID(std::string_view key) {
  return crypto::FormatUuid(crypto::Uuid5(kNamespace, key));
}

const HarnessIdentity& cursorIdentity() {
  static const HarnessIdentity id{"cursor", "Cursor", "cursor",
                                  [](std::string_view key) { return cursorEventID(key); }};
  return id;
}

std::vector<MappedEvent> MapTraceAs(const HarnessIdentity& identity, const TraceRef& ref,
                                    const std::vector<Record>& records, int64_t last_order,
                                    std::string_view compaction_id) {
  std::vector<MappedEvent> out;
  Mapper m(identity, ref);
  for (const Record& r : records) {
    const bool compaction = r.Subtype == "compaction";
    if (compaction) {
      if (r.NativeID == compaction_id) continue;
    } else if (r.Order <= last_order) {
      continue;
    }
    auto ev = m.Map(r);
    if (!ev) continue;
    const std::string key =
        fmt::format("{}:{}:{}:{}:{}", ref.Kind, ref.ID, r.Order, r.NativeID, r.Type);
    ev->event.id = identity.EventIDFunc(key);
    out.push_back(MappedEvent{r.Order, std::move(*ev), compaction ? r.NativeID : std::string()});
    if (r.Type != "user_message") continue;
    auto handoff = m.Handoff(r);
    if (!handoff) continue;
    handoff->event.id = identity.EventIDFunc(key + ":handoff");
    out.push_back(MappedEvent{r.Order, std::move(*handoff), ""});
  }
  return out;
}

std::vector<MappedEvent> MapTrace(const TraceRef& ref, const std::vector<Record>& records,
                                  int64_t last_order, std::string_view compaction_id) {
  return MapTraceAs(cursorIdentity(), ref, records, last_order, compaction_id);
}

}  // namespace wispen::cursorsession
