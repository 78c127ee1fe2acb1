#include "runtimes/cline/store/mapping.h"

#include <chrono>
#include <optional>

#include "lib/crypto/crypto.h"
#include "lib/sys/sys.h"
#include "pkg/morvellanobserve/capture/handoff_marker.h"
#include "pkg/morvellanobserve/sanitize/fit.h"

namespace wispen::clinesession {

namespace mo = morvellanobserve;
using json::Value;

namespace detail {

bool toolNameHasToken(std::string_view name, std::string_view token) {
  std::string lower = Lower(name);
  size_t i = 0;
  while (i < lower.size()) {
    auto word_char = [&](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); };
    while (i < lower.size() && !word_char(lower[i])) ++i;
    size_t start = i;
    while (i < lower.size() && word_char(lower[i])) ++i;
    if (i > start && std::string_view(lower).substr(start, i - start) == token) return true;
  }
  return false;
}

ToolClass classifyTool(std::string_view raw_name, std::string_view status) {
  std::string name = Lower(Trim(raw_name));
  auto any = [&](std::initializer_list<std::string_view> words) {
    for (auto w : words) {
      if (toolNameHasToken(name, w)) return true;
    }
    return false;
  };
  if (name == "list_files" || name == "search_files" || name == "list_code_definition_names") {
    return {"file.read", "file", "info", "Cline file read"};
  }
  if (any({"mcp"}) || name == "use_mcp_tool" || name == "access_mcp_resource") {
    return {"mcp.tool_invoked", "mcp", "info", "Cline MCP tool invoked"};
  }
  if (any({"command", "commands", "bash", "shell", "terminal"})) {
    return {"command.executed", "command", "info", "Cline command executed"};
  }
  if (name == "editor") return {"file.modified", "file", "info", "Cline file modified"};
  if (any({"read"})) return {"file.read", "file", "info", "Cline file read"};
  if (any({"write", "edit", "replace", "patch", "create"})) {
    return {"file.modified", "file", "info", "Cline file modified"};
  }
  if (status == "error") return {"tool.failed", "tool", "high", "Cline tool failed"};
  return {"tool.completed", "tool", "info", "Cline tool completed"};
}

std::string clineFileOperation(std::string_view raw_name) {
  std::string name = Lower(Trim(raw_name));
  if (name == "list_files" || name == "search_files" || name == "list_code_definition_names") {
    return "read";
  }
  if (toolNameHasToken(name, "read") || toolNameHasToken(name, "view") ||
      toolNameHasToken(name, "list")) {
    return "read";
  }
  if (toolNameHasToken(name, "write") || toolNameHasToken(name, "create")) return "create";
  if (name == "editor" || toolNameHasToken(name, "edit") || toolNameHasToken(name, "replace") ||
      toolNameHasToken(name, "patch")) {
    return "modify";
  }
  return "";
}

bool isRootedPath(std::string_view p) {
  if (p.empty()) return false;
  if (p[0] == '/' || p[0] == '\\') return true;
  if (p.size() >= 3 && p[1] == ':' && (p[2] == '/' || p[2] == '\\')) {
    return (p[0] >= 'a' && p[0] <= 'z') || (p[0] >= 'A' && p[0] <= 'Z');
  }
  return false;
}

namespace {

// Lexical cleaning of a slash path: repeated separators collapse, "." drops,
// ".." removes the element before it; a rooted path stays rooted.
std::string CleanSlashPath(std::string_view p) {
  if (p.empty()) return ".";
  const bool rooted = p[0] == '/';
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i <= p.size()) {
    size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    std::string_view part = p.substr(i, j - i);
    if (part.empty() || part == ".") {
    } else if (part == "..") {
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(part);
      }
    } else {
      parts.push_back(part);
    }
    i = j + 1;
  }
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out.push_back('/');
    out.append(parts[k]);
  }
  if (out.empty()) return ".";
  return out;
}

}  // namespace

std::string clineWorkspacePath(std::string_view raw_path, std::string_view directory) {
  std::string path = Trim(raw_path);
  if (path.empty() || directory.empty() || isRootedPath(path)) return path;
  const bool backslash = directory.find('\\') != std::string_view::npos &&
                         directory.find('/') == std::string_view::npos;
  std::string volume;
  std::string rest(directory);
  if (directory.size() >= 2 && directory[1] == ':') {
    volume = std::string(directory.substr(0, 2));
    rest = std::string(directory.substr(2));
  }
  std::replace(rest.begin(), rest.end(), '\\', '/');
  std::replace(path.begin(), path.end(), '\\', '/');
  std::string joined = rest.empty() ? CleanSlashPath(path) : CleanSlashPath(rest + "/" + path);
  if (backslash) std::replace(joined.begin(), joined.end(), '/', '\\');
  return volume + joined;
}

std::string fileLanguage(std::string_view path) {
  size_t sep = path.find_last_of("/\\");
  std::string_view last = sep == std::string_view::npos ? path : path.substr(sep + 1);
  size_t dot = last.rfind('.');
  if (dot == std::string_view::npos || dot + 1 == last.size()) return "";
  return std::string(last.substr(dot + 1));
}

}  // namespace detail

std::string deterministicEventID(const TraceRef& ref, int64_t order, std::string_view part) {
  return crypto::Hex(crypto::Sha1(fmt::format("cline:{}:{}:{}:{}", ref.Kind, ref.ID, order, part)));
}

namespace {

using detail::Trim;

Value OneMessage(std::string_view role, std::string_view type, std::string_view text) {
  Value part = Value::Object();
  part.Set("type", Value::String(std::string(type)));
  part.Set("content", Value::String(std::string(text)));
  Value msg = Value::Object();
  msg.Set("role", Value::String(std::string(role)));
  msg.Set("parts", Value::Array({part}));
  return Value::Array({msg});
}

std::string FirstArg(const Value& args, std::initializer_list<std::string_view> keys) {
  for (auto key : keys) {
    std::string v = stringValue(args.Find(key));
    if (!v.empty()) return v;
  }
  return "";
}

// The command line of a shell call: "command" or "cmd", or the CLI's
// "commands" list (texts or {"command", "args"}), one command per line.
std::string CommandArg(const Value& args) {
  std::string line = FirstArg(args, {"command", "cmd"});
  if (!line.empty()) return line;
  const Value* list = args.Find("commands");
  if (list == nullptr) return "";
  if (list->is_string()) return stringValue(list);
  if (!list->is_array()) return "";
  for (const Value& item : list->items()) {
    std::string one = item.is_string() ? stringValue(&item) : FirstArg(item, {"command", "cmd"});
    if (item.is_object() && !one.empty()) {
      if (const Value* rest = item.Find("args"); rest != nullptr && rest->is_array()) {
        for (const Value& a : rest->items()) {
          if (a.is_string()) one += " " + a.text();
        }
      }
    }
    if (one.empty()) continue;
    if (!line.empty()) line += "\n";
    line += one;
  }
  return line;
}

// The paths a file call names: "path" and its spellings, or the CLI's
// "files" / "paths" lists (texts or objects with a path).
std::vector<std::string> PathArgs(const Value& args) {
  const std::initializer_list<std::string_view> keys = {"path", "file_path", "filePath",
                                                        "target_file", "targetFile"};
  std::string one = FirstArg(args, keys);
  if (!one.empty()) return {one};
  std::vector<std::string> out;
  for (std::string_view list_key : {"files", "paths", "file_paths"}) {
    const Value* list = args.Find(list_key);
    if (list == nullptr) continue;
    if (list->is_string()) {
      if (std::string p = stringValue(list); !p.empty()) out.push_back(p);
      continue;
    }
    if (!list->is_array()) continue;
    for (const Value& item : list->items()) {
      std::string p = item.is_string() ? stringValue(&item) : FirstArg(item, keys);
      if (!p.empty()) out.push_back(std::move(p));
    }
    if (!out.empty()) break;
  }
  return out;
}

// The CLI's editor creates the file when it is given no text to replace and
// no line to insert at.
bool EditorCreates(std::string_view name, const Value& args) {
  if (Trim(name) != "editor") return false;
  const Value* old_text = args.Find("old_text");
  const Value* insert = args.Find("insert_line");
  return (old_text == nullptr || old_text->is_null()) && (insert == nullptr || insert->is_null());
}

class Mapper {
 public:
  Mapper(const TraceRef& ref, int64_t last_order, bool started)
      : ref_(ref), last_order_(last_order), started_(started) {}

  std::vector<MappedEvent> Run(const std::vector<Record>& records) {
    if (!started_) EmitSessionStarted();
    for (const Record& r : records) {
      if (r.Order <= last_order_) continue;
      Consume(r);
    }
    return std::move(events_);
  }

 private:
  void Consume(const Record& r) {
    if (r.Type == "user_message") {
      EmitPrompt(r);
    } else if (r.Type == "agent_text") {
      EmitText(r, "agent.message", "session", "Cline agent message", "assistant", "text");
    } else if (r.Type == "agent_reasoning") {
      EmitText(r, "agent.reasoning", "reasoning", "Cline agent reasoning", "reasoning",
               "reasoning");
    } else if (r.Type == "tool_call") {
      EmitToolCall(r);
    } else if (r.Type == "tool_result") {
      EmitToolResult(r);
    }
  }

  mo::Event Base(std::string action, std::string category, std::string severity,
                 std::string message, const Record& r, std::string_view part) {
    mo::Event ev = mo::NewEvent(std::move(action), std::move(category), std::move(severity),
                                mo::HarnessInfo{.name = "cline", .collection_method = "poll"}, "",
                                std::move(message), "local", std::nullopt, "observed");
    int64_t ms = r.TimestampMS > 0 ? r.TimestampMS : ref_.UpdatedAtUnixMS;
    if (ms > 0) {
      ev.timestamp =
          mo::FormatTimestamp(sys::FromUnixMillis(ms));
    }
    ev.session = mo::SessionInfo{.id = ref_.ID, .working_directory = ref_.Directory};
    if (!Trim(r.ModelID).empty()) ev.model = mo::SplitModelProvider(r.ModelID).model;
    ev.event.id = deterministicEventID(ref_, r.Order, part);
    return ev;
  }

  Value RecordRaw(const Record& r) const {
    Value cline = Value::Object();
    cline.Set("source_path", Value::String(ref_.SourcePath));
    cline.Set("source_kind", Value::String(ref_.Kind));
    cline.Set("record", r.Raw ? *r.Raw : Value::Object());
    return cline;
  }

  void Push(const Record& r, mo::Event ev) {
    events_.push_back(MappedEvent{r.Order, std::move(ev)});
  }

  void EmitSessionStarted() {
    Record r;
    r.TimestampMS = ref_.UpdatedAtUnixMS;
    mo::Event ev = Base("session.started", "session", "info", "Cline session discovered", r,
                        "session.started");
    Value cline = Value::Object();
    cline.Set("source_path", Value::String(ref_.SourcePath));
    cline.Set("source_kind", Value::String(ref_.Kind));
    if (!ref_.RelatedTo.empty()) cline.Set("related_to", Value::String(ref_.RelatedTo));
    ev.raw["cline"] = std::move(cline);
    Push(r, std::move(ev));
  }

  void EmitPrompt(const Record& r) {
    std::string text = Trim(r.Content);
    if (text.empty()) return;
    mo::Event ev =
        Base("prompt.submitted", "prompt", "info", "Cline prompt submitted", r, "prompt");
    ev.prompt = mo::PromptInfo{.text = text};
    ev.content = mo::RetainedContent(text, 4096);
    ev.gen_ai = mo::GenAIInfo{};
    ev.gen_ai->input = mo::GenAIInputInfo{.messages = OneMessage("user", "text", text)};
    ev.raw["cline"] = RecordRaw(r);
    Push(r, std::move(ev));
    auto marker = mo::ParseHandoffMarker(text);
    if (!marker) return;
    mo::Event handoff =
        Base("session.handoff", "session", "info",
             "Session continued from a " + marker->harness + " session", r, "handoff");
    handoff.handoff =
        mo::HandoffInfo{.source_harness = marker->harness, .source_session_id = marker->session_id};
    Push(r, std::move(handoff));
  }

  void EmitText(const Record& r, std::string action, std::string category, std::string message,
                std::string_view part, std::string_view part_type) {
    std::string text = Trim(r.Content);
    if (text.empty()) return;
    mo::Event ev =
        Base(std::move(action), std::move(category), "info", std::move(message), r, part);
    ev.content = mo::RetainedContent(text, 2048);
    ev.gen_ai = mo::GenAIInfo{};
    ev.gen_ai->output = mo::GenAIOutputInfo{.messages = OneMessage("assistant", part_type, text)};
    ApplyUsage(ev, r);
    ev.raw["cline"] = RecordRaw(r);
    Push(r, std::move(ev));
  }

  static std::string ToolName(const Record& r) {
    std::string name = Trim(r.ToolName);
    return name.empty() ? "unknown" : name;
  }

  void EmitToolCall(const Record& r) {
    std::string name = ToolName(r);
    mo::Event ev = Base("tool.invoked", "tool", "info", "Cline tool invoked", r, "tool.call");
    ev.tool = mo::ToolInfo{.name = name};
    ApplyToolCall(ev, r, name);
    ApplyUsage(ev, r);
    ev.raw["cline"] = RecordRaw(r);
    Push(r, std::move(ev));
  }

  void EmitToolResult(const Record& r) {
    std::string name = ToolName(r);
    detail::ToolClass cls = detail::classifyTool(name, r.Status);
    const bool creates = cls.category == "file" && EditorCreates(name, r.Args);
    if (creates) cls = {"file.created", "file", "info", "Cline file created"};
    // A call that names several files gives one event per file, the first
    // with the call's own identifier.
    std::vector<std::string> paths = cls.category == "file" ? PathArgs(r.Args)
                                                            : std::vector<std::string>{};
    if (paths.empty()) paths.push_back("");
    for (size_t i = 0; i < paths.size(); ++i) {
      const std::string part = i == 0 ? "tool.result" : fmt::format("tool.result.{}", i + 1);
      mo::Event ev = Base(cls.action, cls.category, cls.severity, cls.message, r, part);
      ev.tool = mo::ToolInfo{.name = name};
      ApplyToolCall(ev, r, name);
      if (cls.category == "file") {
        ev.tool->path = paths[i];
        ApplyFile(ev, name, creates ? "create" : "");
      } else if (cls.category == "command") {
        ApplyCommand(ev, r);
      } else if (cls.category == "mcp") {
        ev.mcp = mo::MCPInfo{.tool = name};
      }
      if (r.Status == "error") ev.error = mo::ErrorInfo{.type = "tool_error"};
      ev.raw["cline"] = RecordRaw(r);
      Push(r, std::move(ev));
    }
  }

  static void ApplyToolCall(mo::Event& ev, const Record& r, const std::string& name) {
    if (!ev.gen_ai) ev.gen_ai = mo::GenAIInfo{};
    ev.gen_ai->operation = mo::GenAIOperationInfo{.name = "execute_tool"};
    mo::GenAIToolCallInfo call;
    call.id = r.CallID;
    if (r.Args.is_object() && r.Args.size() > 0) call.arguments = r.Args;
    if (r.Type == "tool_result") {
      if (r.Output) {
        call.result = *r.Output;
      } else if (!r.OutputText.empty()) {
        call.result = Value::String(r.OutputText);
      }
    }
    ev.gen_ai->tool = mo::GenAIToolInfo{.call = std::move(call), .name = name};
    std::vector<std::string> paths = PathArgs(r.Args);
    ev.tool->path = paths.empty() ? "" : paths.front();
    ev.tool->command = CommandArg(r.Args);
  }

  // The CLI's shell tool answers one {"query", "result", "success"} per
  // command: the output is their results, one after the other.
  static std::string CommandOutput(const Record& r) {
    if (r.Output && r.Output->is_array()) {
      std::string out;
      bool listed = false;
      for (const Value& item : r.Output->items()) {
        const Value* result = item.is_object() ? item.Find("result") : nullptr;
        if (result == nullptr || !result->is_string()) continue;
        listed = true;
        if (Trim(result->text()).empty()) continue;
        if (!out.empty()) out += "\n";
        out += Trim(result->text());
      }
      if (listed) return out;
    }
    return Trim(r.OutputText);
  }

  static void ApplyCommand(mo::Event& ev, const Record& r) {
    mo::CommandInfo cmd;
    cmd.command = ev.tool->command;
    std::string output = CommandOutput(r);
    if (!output.empty()) {
      cmd.output = output;
      ev.content = mo::RetainedContent(output, 4096);
    }
    ev.command = std::move(cmd);
  }

  void ApplyFile(mo::Event& ev, const std::string& name, std::string op) const {
    if (ev.tool->path.empty()) return;
    std::string path = detail::clineWorkspacePath(ev.tool->path, ref_.Directory);
    if (op.empty()) op = detail::clineFileOperation(name);
    if (op.empty()) return;
    ev.file = mo::FileInfo{.path = path, .operation = op, .language = detail::fileLanguage(path)};
    ev.tool->path = path;
  }

  static void ApplyUsage(mo::Event& ev, const Record& r) {
    if (!r.Tokens) return;
    if (!ev.gen_ai) ev.gen_ai = mo::GenAIInfo{};
    mo::GenAIUsageInfo u;
    const TokenUsage& t = *r.Tokens;
    // Uncached input: a count that already holds the cache reads gives them up.
    const int64_t input =
        t.InputIncludesCacheReads && t.CacheRead > 0 ? std::max<int64_t>(0, t.Input - t.CacheRead)
                                                     : t.Input;
    if (input > 0) u.input_tokens = input;
    if (t.Output > 0) u.output_tokens = t.Output;
    if (t.CacheRead > 0) u.cache_read = mo::GenAIUsageCacheReadInfo{.input_tokens = t.CacheRead};
    if (t.CacheWrite > 0) {
      u.cache_creation = mo::GenAIUsageCacheCreationInfo{};
      u.cache_creation->input_tokens = t.CacheWrite;
    }
    if (t.Reasoning > 0) u.reasoning = mo::GenAIUsageReasoningInfo{.output_tokens = t.Reasoning};
    if (t.CostUSD > 0) u.cost_usd = t.CostUSD;
    ev.gen_ai->usage = u;
  }

  const TraceRef& ref_;
  int64_t last_order_;
  bool started_;
  std::vector<MappedEvent> events_;
};

}  // namespace

std::vector<MappedEvent> MapTrace(const std::vector<Record>& records, int64_t last_order,
                                  bool started, const TraceRef& ref) {
  return Mapper(ref, last_order, started).Run(records);
}

}  // namespace wispen::clinesession
