#include "runtimes/opencode/store/mapping.h"

#include <fmt/core.h>

#include <cctype>
#include <chrono>

#include "internal/sessionsync/fields.h"
#include "lib/json/writer.h"
#include "lib/sys/sys.h"
#include "pkg/morvellanobserve/capture/handoff_marker.h"
#include "pkg/morvellanobserve/sanitize/fit.h"
#include "runtimes/opencode/store/opencodesession_detail.h"

namespace wispen::opencodesession {

namespace mo = morvellanobserve;
using json::Value;

namespace {

constexpr crypto::UuidBytes kOpenCodeNamespace = {0x7d, 0xa2, 0x3e, 0x0c, 0x5b, 0x7a, 0x4f, 0x22,
                                                  0xa6, 0x5a, 0x31, 0xc2, 0x85, 0xf9, 0x11, 0x6e};
constexpr crypto::UuidBytes kKiloNamespace = {0xbb, 0xb5, 0x2e, 0xc1, 0x31, 0x09, 0x4b, 0xbe,
                                              0xb5, 0x8e, 0x84, 0x61, 0x13, 0x22, 0x4f, 0x0f};

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

using detail::Blank;

bool AnyToken(std::string_view name, std::initializer_list<std::string_view> words) {
  for (auto w : words) {
    if (toolNameHasToken(name, w)) return true;
  }
  return false;
}

// The first of the arguments with a text (trimmed).
std::string FirstArg(const std::optional<Value>& args,
                     std::initializer_list<std::string_view> keys) {
  if (!args || !args->is_object()) return "";
  for (auto key : keys) {
    const Value* v = args->Find(key);
    if (v == nullptr || v->is_null()) continue;
    std::string t = stringFromAny(v);
    if (!t.empty()) return t;
  }
  return "";
}

std::string PathArg(const std::optional<Value>& args) {
  return FirstArg(args, {"file_path", "filePath", "path", "target", "destination"});
}

std::string CommandArg(const std::optional<Value>& args) {
  return FirstArg(args, {"command", "cmd"});
}

mo::GenAIInfo& WithGenAI(mo::Event& ev) {
  if (!ev.gen_ai) ev.gen_ai = mo::GenAIInfo{};
  return *ev.gen_ai;
}

// The text after the last "." of the last path element ("/" and "\" both
// end one); empty without a dot.
std::string FileLanguage(std::string_view path) {
  const size_t sep = path.find_last_of("/\\");
  const std::string_view last = sep == std::string_view::npos ? path : path.substr(sep + 1);
  const size_t dot = last.rfind('.');
  if (dot == std::string_view::npos) return "";
  return std::string(last.substr(dot + 1));
}

class Mapper {
 public:
  Mapper(std::string_view harness, const TraceRef& ref)
      : harness_(harness.empty() ? "opencode" : std::string(harness)),
        label_(IsKilo(harness_) ? "kilo" : "opencode"),
        ns_(eventNamespace(harness_)),
        ref_(ref) {}

  void Consume(const Record& r) {
    if (r.Type == "user_message") return EmitPrompt(r);
    if (r.Type == "assistant_text") return EmitText(r, "agent.message", " agent message", "text",
                                                    "assistant");
    if (r.Type == "agent_reasoning") {
      return EmitText(r, "agent.reasoning", " agent reasoning", "reasoning", "reasoning");
    }
    if (r.Type == "tool_call") return EmitToolCall(r);
    if (r.Type == "tool_result") return EmitToolResult(r);
    if (r.Type == "compaction") return EmitCompaction(r);
    if (r.Type == "error") return EmitError(r);
    if (r.Type == "token_usage") return EmitUsage(r);
  }

  std::vector<MappedEvent> Take() { return std::move(events_); }

 private:
  mo::Event Base(std::string action, std::string category, std::string severity,
                 std::string_view suffix, const Record& r) const {
    mo::Event ev =
        mo::NewEvent(std::move(action), std::move(category), std::move(severity),
                     mo::HarnessInfo{.name = harness_, .collection_method = "poll"}, "",
                     label_ + std::string(suffix), "local", std::nullopt, "observed");
    const int64_t ms = r.TimestampMS > 0 ? r.TimestampMS : ref_.UpdatedAtUnixMS;
    if (ms > 0) {
      ev.timestamp = mo::FormatTimestamp(sys::FromUnixMillis(ms));
    }
    ev.session = mo::SessionInfo{.id = ref_.ID, .working_directory = ref_.Directory};
    if (!r.ModelID.empty()) ev.model = mo::SplitModelProvider(r.ModelID).model;
    return ev;
  }

  void Append(mo::Event ev, const Record& r, std::string_view suffix) {
    MappedEvent m;
    m.DedupID = fmt::format("{}:{}:{}:{}", ref_.Kind, ref_.ID, r.NativeID, suffix);
    ev.event.id = eventIDWithNamespace(m.DedupID, ns_);
    m.SourceOrder = r.Order;
    m.Event = std::move(ev);
    events_.push_back(std::move(m));
  }

  void MergeRaw(mo::Event& ev, const Record& r) const {
    if (!r.Raw || !r.Raw->is_object() || r.Raw->size() == 0) return;
    Value& slot = ev.raw[label_];
    if (!slot.is_object()) slot = Value::Object();
    for (const auto& m : r.Raw->members()) slot.Set(m.key, m.value);
  }

  void EmitPrompt(const Record& r) {
    const std::string t = trimText(r.Content);
    if (t.empty()) return;
    mo::Event ev = Base("prompt.submitted", "prompt", "info", " prompt submitted", r);
    ev.prompt = mo::PromptInfo{.text = t};
    ev.content = mo::RetainedContent(t, 4096);
    WithGenAI(ev).input = mo::GenAIInputInfo{.messages = sessionsync::OnePartMessages("user", "text", t)};
    Append(std::move(ev), r, "prompt");
    auto marker = mo::ParseHandoffMarker(t);
    if (!marker) return;
    mo::Event link = Base("session.handoff", "session", "info", "", r);
    link.message = "Session continued from a " + marker->harness + " session";
    link.handoff =
        mo::HandoffInfo{.source_harness = marker->harness, .source_session_id = marker->session_id};
    Append(std::move(link), r, "handoff");
  }

  void EmitText(const Record& r, std::string action, std::string_view suffix,
                std::string_view part_type, std::string_view word) {
    const std::string t = trimText(r.Content);
    if (t.empty()) return;
    mo::Event ev = Base(std::move(action), "session", "info", suffix, r);
    WithGenAI(ev).output =
        mo::GenAIOutputInfo{.messages = sessionsync::OnePartMessages("assistant", part_type, t)};
    ev.content = mo::RetainedContent(t, 2048);
    Append(std::move(ev), r, word == "reasoning" ? "reasoning" : "assistant");
  }

  static std::string ToolName(const Record& r) {
    return Blank(r.ToolName) ? "unknown" : r.ToolName;
  }

  static void ApplyToolCall(mo::Event& ev, const Record& r, const std::string& name) {
    mo::ToolInfo tool;
    tool.name = name;
    tool.path = PathArg(r.Args);
    tool.command = CommandArg(r.Args);
    ev.tool = std::move(tool);
    mo::GenAIInfo& g = WithGenAI(ev);
    g.operation = mo::GenAIOperationInfo{.name = "execute_tool"};
    mo::GenAIToolCallInfo call;
    call.id = r.CallID;
    if (r.Args && r.Args->is_object() && r.Args->size() > 0) call.arguments = *r.Args;
    if (r.Output && r.Type == "tool_result") call.result = *r.Output;
    g.tool = mo::GenAIToolInfo{.call = std::move(call), .name = name};
  }

  void EmitToolCall(const Record& r) {
    mo::Event ev = Base("tool.invoked", "tool", "info", " tool invoked", r);
    ApplyToolCall(ev, r, ToolName(r));
    MergeRaw(ev, r);
    Append(std::move(ev), r, "tool.call");
  }

  static void ApplyCommand(mo::Event& ev, const Record& r) {
    mo::CommandInfo cmd;
    cmd.command = ev.tool ? ev.tool->command : "";
    const std::string out = detail::outputString(r.Output);
    if (!out.empty()) {
      cmd.output = out;
      ev.content = mo::RetainedContent(out, 4096);
    }
    if (r.Output && r.Output->is_object()) {
      const Value* md = r.Output->Find("metadata");
      if (md != nullptr && md->is_object() && md->size() > 0) {
        for (std::string_view key : {"exit", "exit_code", "exitCode", "status"}) {
          const Value* v = md->Find(key);
          if (v == nullptr || v->is_null()) continue;
          if (auto code = exitCodeFromAny(v)) cmd.exit_code = *code;
          break;
        }
      }
    }
    ev.command = std::move(cmd);
  }

  static std::string DiffText(const Record& r, const std::string& name) {
    std::string diff = FirstArg(r.Args, {"diff", "patch"});
    if (!diff.empty()) return diff;
    if (detail::classifyFileOperation(name) != "read") {
      diff = FirstArg(r.Args, {"content", "new_string", "newString"});
      if (!diff.empty()) return diff;
    }
    if (r.Output && r.Output->is_object() && r.Output->size() > 0) {
      const Value* d = r.Output->Find("diff");
      if (d != nullptr && !d->is_null()) return stringFromAny(d);
    }
    return "";
  }

  static void ApplyFile(mo::Event& ev, const Record& r, const std::string& name) {
    mo::FileInfo file;
    file.path = ev.tool && !ev.tool->path.empty() ? ev.tool->path : PathArg(r.Args);
    const std::string& action = ev.event.action;
    if (action == "file.read") {
      file.operation = "read";
    } else if (action == "file.created") {
      file.operation = "create";
    } else {
      file.operation = "modify";
    }
    if (!file.path.empty()) file.language = FileLanguage(file.path);
    std::string diff = DiffText(r, name);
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

  void EmitToolResult(const Record& r) {
    const std::string name = ToolName(r);
    detail::ToolClass cls = detail::classifyTool(name, r.Status);
    mo::Event ev = Base(cls.action, cls.category, cls.severity, cls.suffix, r);
    ApplyToolCall(ev, r, name);
    if (cls.category == "file") {
      ApplyFile(ev, r, name);
    } else if (cls.category == "command") {
      ApplyCommand(ev, r);
    } else if (cls.category == "mcp") {
      ev.mcp = mo::MCPInfo{.tool = name};
    }
    if (r.Status == "error") ev.error = mo::ErrorInfo{.type = "tool_error"};
    MergeRaw(ev, r);
    Append(std::move(ev), r, "tool.result");
  }

  void EmitCompaction(const Record& r) {
    mo::Event ev = Base("session.compacting", "session", "info", " compacted session history", r);
    MergeRaw(ev, r);
    Append(std::move(ev), r, "compaction");
  }

  void EmitError(const Record& r) {
    mo::Event ev = Base("session.error", "session", "high", " session error", r);
    ev.error = mo::ErrorInfo{.type = Blank(r.Content) ? "session_error" : r.Content};
    MergeRaw(ev, r);
    Append(std::move(ev), r, "error");
  }

  void EmitUsage(const Record& r) {
    if (!r.Tokens) return;
    const TokenUsage& t = *r.Tokens;
    mo::GenAIUsageInfo u;
    bool any = false;
    if (t.Input > 0) {
      u.input_tokens = t.Input;
      any = true;
    }
    if (const int64_t out = detail::outputTokens(t); out > 0) {
      u.output_tokens = out;
      any = true;
    }
    if (t.Reasoning > 0) {
      u.reasoning = mo::GenAIUsageReasoningInfo{.output_tokens = t.Reasoning};
      any = true;
    }
    if (t.CacheRead > 0) {
      u.cache_read = mo::GenAIUsageCacheReadInfo{.input_tokens = t.CacheRead};
      any = true;
    }
    if (t.CacheWrite > 0) {
      mo::GenAIUsageCacheCreationInfo creation;
      creation.input_tokens = t.CacheWrite;
      u.cache_creation = creation;
      any = true;
    }
    if (t.CostUSD > 0) {
      u.cost_usd = t.CostUSD;
      any = true;
    }
    if (!any) return;
    mo::Event ev = Base("token.usage", "metric", "info", " token usage", r);
    WithGenAI(ev).usage = std::move(u);
    // The message id is the response id the runtime's plug-in reports live,
    // so the report counts a response delivered both ways once.
    if (!r.MessageID.empty()) {
      mo::GenAIResponseInfo response;
      response.id = r.MessageID;
      WithGenAI(ev).response = std::move(response);
    }
    Append(std::move(ev), r, "usage");
  }

  std::string harness_;
  std::string label_;
  const crypto::UuidBytes& ns_;
  const TraceRef& ref_;
  std::vector<MappedEvent> events_;
};

}  // namespace

bool toolNameHasToken(std::string_view name, std::string_view word) {
  size_t i = 0;
  while (i < name.size()) {
    auto is_tok = [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); };
    while (i < name.size() && !is_tok(name[i])) ++i;
    const size_t start = i;
    while (i < name.size() && is_tok(name[i])) ++i;
    if (i > start && name.substr(start, i - start) == word) return true;
  }
  return false;
}

namespace detail {

ToolClass classifyTool(std::string_view raw_name, std::string_view status) {
  const std::string name = Lower(trimText(raw_name));
  if (toolNameHasToken(name, "mcp")) return {"mcp.tool_invoked", "mcp", "info", " MCP tool invoked"};
  if (AnyToken(name, {"bash", "shell", "terminal"}) || name == "powershell") {
    return {"command.executed", "command", "info", " command executed"};
  }
  if (AnyToken(name, {"read", "view", "list", "grep", "glob"})) {
    return {"file.read", "file", "info", " file read"};
  }
  if (AnyToken(name, {"write", "create"})) return {"file.created", "file", "info", " file created"};
  if (AnyToken(name, {"edit", "patch"}) || name == "applypatch" || name == "multiedit") {
    return {"file.modified", "file", "info", " file modified"};
  }
  if (status == "error") return {"tool.failed", "tool", "high", " tool failed"};
  return {"tool.completed", "tool", "info", " tool completed"};
}

std::string classifyFileOperation(std::string_view raw_name) {
  const std::string name = Lower(raw_name);
  if (AnyToken(name, {"read", "view", "list"})) return "read";
  if (AnyToken(name, {"write", "create"})) return "create";
  return "modify";
}

std::string outputString(const std::optional<Value>& output) {
  if (!output) return "";
  if (std::string t = stringFromAny(&*output); !t.empty()) return t;
  if (output->is_object() && output->size() > 0) {
    const Value* inner = output->Find("output");
    if (inner != nullptr && !inner->is_null()) {
      if (std::string t = stringFromAny(inner); !t.empty()) return t;
    }
    return json::Encode(*output);
  }
  return "";
}

int64_t outputTokens(const TokenUsage& t) {
  int64_t out = t.Output;
  if (t.Reasoning > 0) {
    const bool apart =
        t.Output < t.Reasoning ||
        (t.Total > 0 && t.Total >= t.Input + t.CacheRead + t.CacheWrite + t.Output + t.Reasoning);
    if (apart) out += t.Reasoning;
  }
  return out;
}

}  // namespace detail

std::string eventIDWithNamespace(std::string_view key, const crypto::UuidBytes& name_space) {
  return crypto::FormatUuid(crypto::Uuid5(name_space, key));
}

std::string opencodeEventID(std::string_view key) {
  return eventIDWithNamespace(key, kOpenCodeNamespace);
}

const crypto::UuidBytes& eventNamespace(std::string_view harness) {
  return IsKilo(harness) ? kKiloNamespace : kOpenCodeNamespace;
}

std::vector<MappedEvent> MapTrace(const std::vector<Record>& records, std::string_view harness,
                                  const TraceRef& ref) {
  Mapper m(harness, ref);
  for (const Record& r : records) m.Consume(r);
  return m.Take();
}

}  // namespace wispen::opencodesession
