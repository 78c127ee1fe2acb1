#include "runtimes/qwen/store/mapping.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <map>
#include <optional>

#include "internal/sessionsync/store_event.h"
#include "lib/crypto/crypto.h"
#include "lib/json/writer.h"
#include "lib/sys/sys.h"
#include "pkg/morvellanobserve/sanitize/fit.h"
#include "runtimes/catalog/catalog.h"

namespace wispen::qwensession {

namespace mo = morvellanobserve;
using json::Value;
using TimePoint = std::chrono::system_clock::time_point;

namespace {

// 6f0c2a4e-51d3-4b8e-9a27-3c5e8d1f4b60: the namespace of this collector's
// ids. Changing it changes every id the collector ever wrote.
constexpr crypto::UuidBytes kNamespace = {0x6f, 0x0c, 0x2a, 0x4e, 0x51, 0xd3, 0x4b, 0x8e,
                                          0x9a, 0x27, 0x3c, 0x5e, 0x8d, 0x1f, 0x4b, 0x60};

// The tag Qwen Code wraps a UserPromptSubmit hook's added context in, as a
// part of its own after the user's text.
constexpr std::string_view kHookContextTag = "<qwen:user-prompt-submit-context>";

std::string Text(const Value* obj, std::string_view key) {
  const Value* v = obj != nullptr && obj->is_object() ? obj->Find(key) : nullptr;
  if (v == nullptr || !v->is_string()) return "";
  return std::string(sys::TrimSpace(v->text()));
}

std::string FirstText(const Value* obj, std::initializer_list<std::string_view> keys) {
  for (std::string_view k : keys) {
    if (std::string t = Text(obj, k); !t.empty()) return t;
  }
  return "";
}

const Value* Member(const Value* obj, std::string_view key) {
  return obj != nullptr && obj->is_object() ? obj->Find(key) : nullptr;
}

const Value* Object(const Value* obj, std::string_view key) {
  const Value* v = Member(obj, key);
  return v != nullptr && v->is_object() ? v : nullptr;
}

std::string Lower(std::string_view s) {
  std::string out(sys::TrimSpace(s));
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::optional<int64_t> Count(const Value* obj, std::string_view key) {
  const Value* v = Member(obj, key);
  if (v == nullptr || !v->is_number()) return std::nullopt;
  auto d = v->AsDouble();
  if (!d || !std::isfinite(*d) || *d < 0) return std::nullopt;
  return static_cast<int64_t>(std::trunc(std::min(*d, 9.2e18)));
}

bool In(std::string_view name, std::initializer_list<std::string_view> names) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

bool ShellTool(std::string_view n) { return n == "run_shell_command"; }
bool ReadTool(std::string_view n) {
  return In(n, {"read_file", "read_many_files", "list_directory", "glob", "grep_search",
                "search_file_content"});
}
bool WriteTool(std::string_view n) { return n == "write_file"; }
bool EditTool(std::string_view n) { return In(n, {"edit", "replace", "notebook_edit"}); }

std::string PathArg(const Value& args) {
  return FirstText(&args, {"file_path", "absolute_path", "notebook_path", "path", "dir_path"});
}

std::string Language(std::string_view path) {
  const size_t slash = path.find_last_of('/');
  const std::string_view last = slash == std::string_view::npos ? path : path.substr(slash + 1);
  const size_t dot = last.rfind('.');
  return dot == std::string_view::npos ? "" : std::string(last.substr(dot + 1));
}

// "mcp__server__tool" as server and tool; empty for any other name.
std::pair<std::string, std::string> MCPServerTool(std::string_view name) {
  if (!name.starts_with("mcp__")) return {};
  name.remove_prefix(5);
  const size_t split = name.find("__");
  if (split == std::string_view::npos || split == 0 || split + 2 >= name.size()) return {};
  return {std::string(name.substr(0, split)), std::string(name.substr(split + 2))};
}

Value Messages(std::string_view role, std::string_view type, const std::string& content) {
  Value part = Value::Object();
  part.Set("type", Value::String(std::string(type)));
  part.Set("content", Value::String(content));
  Value msg = Value::Object();
  msg.Set("role", Value::String(std::string(role)));
  msg.Set("parts", Value::Array({std::move(part)}));
  return Value::Array({std::move(msg)});
}

int64_t Millis(TimePoint t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

// A call the model asked for, remembered by its id.
struct Call {
  std::string id, name;
  Value args = Value::Object();
};

}  // namespace

struct Mapper::Impl {
  Impl(const SessionRef& ref, int64_t after_line, bool started)
      : ref_(ref), after_line_(after_line), started_(started) {
    session_id_ = ref.ID;
    cwd_ = ref.Workspace;
  }

  void Consume(const Entry& entry);

  TimePoint TimeOf(const Value& rec) const;
  mo::Event Base(TimePoint time, std::string action, std::string category, std::string severity,
                 std::string message) const;
  void Append(int64_t line, std::string_view part, TimePoint time, mo::Event e,
              Value raw = Value::Object());
  void ApplyCall(mo::Event& e, const Call& call) const;

  void User(const Value& rec, int64_t line, TimePoint time);
  void Assistant(const Value& rec, int64_t line, TimePoint time, bool fresh);
  void ToolResult(const Value& rec, int64_t line, TimePoint time);

  const SessionRef ref_;
  const int64_t after_line_;
  bool started_;
  std::string session_id_, cwd_, model_;
  // The response id of the latest api_response telemetry record, which the
  // next assistant record's usage belongs to.
  std::string response_id_;
  std::map<std::string, Call> calls_;
  std::vector<MappedEvent>* out_ = nullptr;
};

TimePoint Mapper::Impl::TimeOf(const Value& rec) const {
  const std::string t = Text(&rec, "timestamp");
  if (!t.empty()) {
    if (auto tp = sys::ParseRFC3339(t)) return *tp;
    if (auto parsed = mo::ParseTimestamp(t)) return parsed->ToTimePoint();
  }
  return ref_.ModTimeMS > 0 ? TimePoint(std::chrono::milliseconds(ref_.ModTimeMS)) : sys::Now();
}

mo::Event Mapper::Impl::Base(TimePoint time, std::string action, std::string category,
                             std::string severity, std::string message) const {
  return sessionsync::StoreEvent(
      {.harness = runtimes::catalog::Harness(runtimes::catalog::Runtime::kQwenCode),
       .session_id = session_id_,
       .cwd = cwd_,
       .model = model_},
      time, std::move(action), std::move(category), std::move(severity), std::move(message));
}

void Mapper::Impl::Append(int64_t line, std::string_view part, TimePoint time, mo::Event e,
                          Value raw) {
  std::string key = fmt::format("{}:{}:{}:{}", session_id_, ref_.Path, line, part);
  e.event.id = qwenEventID(key);
  raw.Set("source_path", Value::String(ref_.Path));
  raw.Set("source_line", Value::Int(line));
  e.raw["qwen"] = std::move(raw);
  out_->push_back(MappedEvent{line, Millis(time), std::move(key), std::move(e)});
}

void Mapper::Impl::ApplyCall(mo::Event& e, const Call& call) const {
  if (!e.tool) e.tool.emplace();
  e.tool->name = call.name;
  const std::string n = Lower(call.name);
  if (ShellTool(n)) {
    if (std::string cmd = Text(&call.args, "command"); !cmd.empty()) {
      sessionsync::SetShellCommand(e, cmd);
    }
  }
  if (const std::string path = PathArg(call.args); !path.empty()) {
    e.tool->path = path;
    if (ReadTool(n) || WriteTool(n) || EditTool(n)) {
      mo::FileInfo f;
      f.path = path;
      f.operation = ReadTool(n) ? "read" : WriteTool(n) ? "create" : "modify";
      f.language = Language(path);
      e.file = std::move(f);
    }
  }
  if (auto [server, tool] = MCPServerTool(call.name); !server.empty()) {
    mo::MCPInfo m;
    m.server = server;
    m.tool = tool;
    e.mcp = std::move(m);
  }
  sessionsync::SetToolExecution(e, call.name, call.id).arguments = call.args;
}

void Mapper::Impl::Consume(const Entry& entry) {
  const Value& rec = entry.Data;
  if (!rec.is_object()) return;
  const int64_t line = entry.Line;
  const bool fresh = line > after_line_;
  if (std::string id = Text(&rec, "sessionId"); !id.empty()) session_id_ = id;
  if (std::string cwd = Text(&rec, "cwd"); !cwd.empty()) cwd_ = cwd;
  const TimePoint time = TimeOf(rec);
  const std::string type = Lower(Text(&rec, "type"));
  if (!started_) {
    started_ = true;
    if (fresh) {
      mo::Event e = Base(time, "session.started", "session", "info", "Qwen Code session started");
      Value raw = Value::Object();
      if (std::string v = Text(&rec, "version"); !v.empty()) raw.Set("version", Value::String(v));
      Append(line, "session.started", time, std::move(e), std::move(raw));
    }
  }
  if (type == "system") {
    const Value* ui = Object(Object(&rec, "systemPayload"), "uiEvent");
    if (Text(ui, "event.name") == "qwen-code.api_response") response_id_ = Text(ui, "response_id");
    return;
  }
  if (type == "assistant") {
    Assistant(rec, line, time, fresh);
    return;
  }
  if (!fresh) return;
  if (type == "user") {
    User(rec, line, time);
  } else if (type == "tool_result") {
    ToolResult(rec, line, time);
  }
}

void Mapper::Impl::User(const Value& rec, int64_t line, TimePoint time) {
  const Value* parts = Member(Object(&rec, "message"), "parts");
  if (parts == nullptr || !parts->is_array()) return;
  for (size_t i = 0; i < parts->items().size(); ++i) {
    const Value& part = parts->items()[i];
    const Value* t = Member(&part, "text");
    if (t == nullptr || !t->is_string() || sys::TrimSpace(t->text()).empty()) continue;
    const std::string text = t->text();
    if (sys::TrimSpace(text).starts_with(kHookContextTag)) continue;
    mo::Event e = Base(time, "prompt.submitted", "prompt", "info", "Qwen Code prompt submitted");
    e.prompt = mo::PromptInfo{"", text};
    e.content = mo::RetainedContent(text, 4096);
    if (!e.gen_ai) e.gen_ai.emplace();
    e.gen_ai->input = mo::GenAIInputInfo{Messages("user", "text", text)};
    Value raw = Value::Object();
    if (std::string p = Text(&rec, "provenance"); !p.empty())
      raw.Set("provenance", Value::String(p));
    Append(line, fmt::format("user.{}", i), time, std::move(e), std::move(raw));
  }
}

void Mapper::Impl::Assistant(const Value& rec, int64_t line, TimePoint time, bool fresh) {
  if (std::string m = Text(&rec, "model"); !m.empty()) model_ = m;
  const std::string response_id = std::move(response_id_);
  response_id_.clear();
  const Value* parts = Member(Object(&rec, "message"), "parts");
  if (parts != nullptr && parts->is_array()) {
    for (size_t j = 0; j < parts->items().size(); ++j) {
      const Value& part = parts->items()[j];
      if (const Value* fc = Object(&part, "functionCall")) {
        Call call;
        call.id = Text(fc, "id");
        if (call.id.empty()) call.id = fmt::format("line-{}-call-{}", line, j);
        call.name = Text(fc, "name");
        if (call.name.empty()) call.name = "unknown";
        if (const Value* args = Object(fc, "args")) call.args = *args;
        calls_[call.id] = call;
        if (!fresh) continue;
        mo::Event e = Base(time, "tool.invoked", "tool", "info", "Qwen Code tool invoked");
        ApplyCall(e, call);
        Append(line, fmt::format("part.{}.call", j), time, std::move(e));
        continue;
      }
      const Value* t = Member(&part, "text");
      if (!fresh || t == nullptr || !t->is_string() || sys::TrimSpace(t->text()).empty()) continue;
      const std::string text = t->text();
      const Value* thought = Member(&part, "thought");
      if (thought != nullptr && thought->is_bool() && thought->AsBool()) {
        mo::Event e = Base(time, "agent.reasoning", "reasoning", "info", "Qwen Code reasoning");
        e.content = mo::RetainedContent(text, 4096);
        if (!e.gen_ai) e.gen_ai.emplace();
        e.gen_ai->output = mo::GenAIOutputInfo{Messages("assistant", "reasoning", text), ""};
        Append(line, fmt::format("part.{}.thought", j), time, std::move(e));
        continue;
      }
      mo::Event e = Base(time, "agent.message", "session", "info", "Qwen Code agent message");
      e.content = mo::RetainedContent(text, 2048);
      if (!e.gen_ai) e.gen_ai.emplace();
      e.gen_ai->output = mo::GenAIOutputInfo{Messages("assistant", "text", text), ""};
      Append(line, fmt::format("part.{}.text", j), time, std::move(e));
    }
  }
  if (!fresh) return;
  const Value* meta = Object(&rec, "usageMetadata");
  if (meta == nullptr) return;
  const std::optional<int64_t> prompt = Count(meta, "promptTokenCount");
  const std::optional<int64_t> output = Count(meta, "candidatesTokenCount");
  const int64_t cached = Count(meta, "cachedContentTokenCount").value_or(0);
  const int64_t thoughts = Count(meta, "thoughtsTokenCount").value_or(0);
  if (!prompt && !output) return;
  mo::GenAIUsageInfo u;
  // Qwen Code's prompt count includes the cache reads; the event's input
  // count leaves them out (the report adds them as cache reads).
  int64_t input = prompt.value_or(0);
  if (runtimes::catalog::Describe(runtimes::catalog::Runtime::kQwenCode)
          .input_includes_cache_reads) {
    input = std::max<int64_t>(0, input - cached);
  }
  u.input_tokens = input;
  u.output_tokens = output.value_or(0);
  if (cached > 0) u.cache_read = mo::GenAIUsageCacheReadInfo{cached};
  if (thoughts > 0) u.reasoning = mo::GenAIUsageReasoningInfo{thoughts};
  mo::Event e = Base(time, "token.usage", "metric", "info", "Qwen Code token usage");
  if (!e.gen_ai) e.gen_ai.emplace();
  e.gen_ai->usage = std::move(u);
  if (!response_id.empty()) {
    mo::GenAIResponseInfo r;
    r.id = response_id;
    e.gen_ai->response = std::move(r);
  }
  Append(line, "usage", time, std::move(e), Value::Object());
}

void Mapper::Impl::ToolResult(const Value& rec, int64_t line, TimePoint time) {
  const Value* result = Object(&rec, "toolCallResult");
  const Value* parts = Member(Object(&rec, "message"), "parts");
  if (parts == nullptr || !parts->is_array()) return;
  for (size_t j = 0; j < parts->items().size(); ++j) {
    const Value* fr = Object(&parts->items()[j], "functionResponse");
    if (fr == nullptr) continue;
    Call call;
    const std::string id = Text(fr, "id");
    if (auto it = calls_.find(id); !id.empty() && it != calls_.end()) {
      call = it->second;
    } else {
      call.id = id.empty() ? fmt::format("line-{}-result-{}", line, j) : id;
      call.name = Text(fr, "name");
      if (call.name.empty()) call.name = "unknown";
    }
    const Value* response = Object(fr, "response");
    const std::string output = FirstText(response, {"output", "error"});
    const Value* display = Object(result, "resultDisplay");
    const std::string status = Lower(FirstText(result, {"status", "executionStatus"}));
    const bool failed = status == "error" || status == "failed" || status == "cancelled" ||
                        !Text(response, "error").empty();
    const std::string n = Lower(call.name);
    const std::string path = PathArg(call.args);
    std::string action = "tool.completed", category = "tool";
    if (ShellTool(n)) {
      action = "command.executed", category = "command";
    } else if (ReadTool(n) && !path.empty()) {
      action = "file.read", category = "file";
    } else if (WriteTool(n) && !path.empty()) {
      const Value* original = Member(display, "originalContent");
      const bool created =
          original == nullptr || (original->is_string() && original->text().empty());
      action = created ? "file.created" : "file.modified", category = "file";
    } else if (EditTool(n) && !path.empty()) {
      action = "file.modified", category = "file";
    } else if (!MCPServerTool(call.name).first.empty()) {
      action = "mcp.tool_invoked", category = "mcp";
    } else if (failed) {
      action = "tool.failed";
    }
    mo::Event e = Base(time, action, category, failed && category == "tool" ? "high" : "info",
                       failed ? "Qwen Code tool failed" : "Qwen Code tool result");
    if (failed) e.error = mo::ErrorInfo{"tool_error"};
    ApplyCall(e, call);
    if (e.file && action == "file.modified") e.file->operation = "modify";
    if (e.command) {
      e.command->output = output;
      if (auto code = Count(display, "exitCode")) e.command->exit_code = *code;
    }
    if (e.file) {
      if (std::string diff = Text(display, "fileDiff");
          !diff.empty() && category == "file" && e.file->operation != "read") {
        e.file->diff = diff;
        if (auto c = mo::RetainedContent(diff, 4096)) {
          e.file->diff_hash = c->hash;
          e.file->diff_bytes = c->bytes;
          e.content = std::move(c);
        }
      }
    }
    if (!output.empty() && !e.content) e.content = mo::RetainedContent(output, 4096);
    if (e.gen_ai && e.gen_ai->tool && e.gen_ai->tool->call && !output.empty()) {
      e.gen_ai->tool->call->result = Value::String(output);
    }
    Value raw = Value::Object();
    if (!status.empty()) raw.Set("status", Value::String(status));
    Append(line, fmt::format("part.{}.result", j), time, std::move(e), std::move(raw));
  }
}

Mapper::Mapper(const SessionRef& ref, int64_t after_line, bool started)
    : impl_(std::make_unique<Impl>(ref, after_line, started)) {}
Mapper::~Mapper() = default;
Mapper::Mapper(Mapper&&) noexcept = default;
Mapper& Mapper::operator=(Mapper&&) noexcept = default;

void Mapper::Consume(const Entry& entry, std::vector<MappedEvent>* out) {
  impl_->out_ = out;
  impl_->Consume(entry);
  impl_->out_ = nullptr;
}

std::vector<MappedEvent> MapSession(const SessionRef& ref, const std::vector<Entry>& entries,
                                    int64_t after_line, bool started) {
  Mapper m(ref, after_line, started);
  std::vector<MappedEvent> out;
  for (const Entry& e : entries) m.Consume(e, &out);
  return out;
}

std::string qwenEventID(std::string_view key) {
  return crypto::FormatUuid(crypto::Uuid5(kNamespace, key));
}

}  // namespace wispen::qwensession
