#include "runtimes/copilot/store/mapping.h"

#include <fmt/core.h>

#include <cctype>
#include <charconv>
#include <cmath>
#include <limits>
#include <optional>
#include <utility>

#include "internal/sessionsync/fields.h"
#include "internal/sessionsync/store_event.h"
#include "lib/crypto/crypto.h"
#include "lib/json/gfloat.h"
#include "lib/json/writer.h"
#include "lib/sys/sys.h"
#include "pkg/morvellanobserve/capture/handoff_marker.h"
#include "pkg/morvellanobserve/sanitize/fit.h"
#include "runtimes/catalog/catalog.h"
#include "runtimes/copilot/store/copilotsession_detail.h"

namespace wispen::copilotsession {

namespace mo = morvellanobserve;
using json::Value;

namespace {

// 91356c20-2f43-4fb8-a78e-b259152c7109: the namespace of this collector's
// ids. Changing it changes every id the collector ever wrote.
constexpr crypto::UuidBytes kNamespace = {0x91, 0x35, 0x6c, 0x20, 0x2f, 0x43, 0x4f, 0xb8,
                                          0xa7, 0x8e, 0xb2, 0x59, 0x15, 0x2c, 0x71, 0x09};

// Sessions started before 2026-06-01T00:00:00Z are billed by premium
// requests, so their nano-AIU totals are no cost of their own.
constexpr int64_t kPremiumRequestCutoffMS = 1780272000000;

// 2^53: nano-AIU totals from here up cannot be held exactly.
constexpr double kMaxExactDouble = 9007199254740992.0;

constexpr std::string_view kName = "GitHub Copilot CLI";

std::string Trim(std::string_view s) { return std::string(sys::TrimSpace(s)); }
using detail::Blank;

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string FirstNonBlank(std::initializer_list<std::string_view> values) {
  for (std::string_view v : values) {
    if (!Blank(v)) return std::string(v);
  }
  return "";
}

using sessionsync::ReplaceAll;

const Value* Member(const Value* obj, std::string_view key) {
  if (obj == nullptr || !obj->is_object()) return nullptr;
  return obj->Find(key);
}

const Value* ObjectMember(const Value* obj, std::string_view key) {
  const Value* v = Member(obj, key);
  return v != nullptr && v->is_object() ? v : nullptr;
}

// A decimal integer as strconv reads one: an optional sign and digits only.
std::optional<int64_t> ParseInteger(std::string_view text) {
  if (text.empty()) return std::nullopt;
  bool neg = false;
  std::string_view digits = text;
  if (digits[0] == '+' || digits[0] == '-') {
    neg = digits[0] == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty() || digits[0] == '+' || digits[0] == '-') return std::nullopt;
  uint64_t n = 0;
  auto r = std::from_chars(digits.data(), digits.data() + digits.size(), n);
  if (r.ec != std::errc() || r.ptr != digits.data() + digits.size()) return std::nullopt;
  if (neg) {
    if (n > static_cast<uint64_t>(INT64_MAX) + 1) return std::nullopt;
    return n == static_cast<uint64_t>(INT64_MAX) + 1 ? INT64_MIN : -static_cast<int64_t>(n);
  }
  if (n > static_cast<uint64_t>(INT64_MAX)) return std::nullopt;
  return static_cast<int64_t>(n);
}

// A decimal floating number (as strconv reads one, without hex forms).
std::optional<double> ParseDecimal(std::string_view text) {
  if (text.empty()) return std::nullopt;
  std::string_view t = text;
  if (t[0] == '+') t.remove_prefix(1);
  if (t.empty() || t[0] == '+') return std::nullopt;
  std::string_view body = t[0] == '-' ? t.substr(1) : t;
  if (body.size() > 1 && body[0] == '0' && (body[1] == 'x' || body[1] == 'X')) return std::nullopt;
  std::string lower = Lower(body);
  if (lower == "inf" || lower == "infinity" || lower == "nan") {
    // A constant rather than nan(""), which some compilers leave as a call
    // into the maths library that the program then loads at every start.
    double v = lower == "nan" ? std::numeric_limits<double>::quiet_NaN() : HUGE_VAL;
    return t[0] == '-' ? -v : v;
  }
  double d = 0;
  auto r = std::from_chars(t.data(), t.data() + t.size(), d);
  if (r.ptr != t.data() + t.size()) return std::nullopt;
  if (r.ec == std::errc::result_out_of_range) return std::nullopt;
  if (r.ec != std::errc()) return std::nullopt;
  return d;
}

int64_t TruncToInt64(double d) {
  if (!std::isfinite(d)) return 0;
  if (d >= 9.2233720368547758e18) return INT64_MAX;
  if (d <= -9.2233720368547758e18) return INT64_MIN;
  return static_cast<int64_t>(std::trunc(d));
}

// A whole number and whether it is valid (present, a number, not negative).
struct Whole {
  int64_t value = 0;
  bool valid = false;
};

Whole int64Value(const Value* v) {
  if (v == nullptr) return {};
  if (v->is_string()) {
    auto n = ParseInteger(sys::TrimSpace(v->text()));
    if (!n) return {};
    return {*n, *n >= 0};
  }
  if (v->is_number()) {
    auto d = v->AsDouble();
    if (!d) return {};
    const int64_t n = TruncToInt64(*d);
    return {n, *d >= 0};
  }
  return {};
}

std::optional<int64_t> nanoAiuValue(const Value* v) {
  if (v == nullptr) return std::nullopt;
  double d = 0;
  if (v->is_string()) {
    const std::string_view t = sys::TrimSpace(v->text());
    if (auto n = ParseInteger(t)) {
      if (*n < 0) return std::nullopt;
      return *n;
    }
    auto f = ParseDecimal(t);
    if (!f) return std::nullopt;
    d = *f;
  } else if (v->is_number()) {
    auto f = v->AsDouble();
    if (!f) return std::nullopt;
    d = *f;
  } else {
    return std::nullopt;
  }
  if (!std::isfinite(d) || d < 0 || d >= kMaxExactDouble) return std::nullopt;
  return static_cast<int64_t>(std::round(d));
}

Value numberValue(const Value* v) {
  if (v == nullptr) return Value();
  if (v->is_string()) {
    auto d = ParseDecimal(sys::TrimSpace(v->text()));
    return d ? Value::Double(*d) : Value();
  }
  if (v->is_number()) {
    auto d = v->AsDouble();
    return d ? Value::Double(*d) : Value();
  }
  return Value();
}

std::chrono::system_clock::time_point AtMS(int64_t ms) {
  return sys::FromUnixMillis(ms);
}

Value TextPart(std::string_view text) {
  Value part = Value::Object();
  part.Set("type", Value::String("text"));
  part.Set("content", Value::String(std::string(text)));
  return part;
}

struct UsageTotals {
  int64_t Input = 0;
  int64_t Output = 0;
  int64_t CacheRead = 0;
  int64_t CacheWrite = 0;
  int64_t Reasoning = 0;
};

// The input tokens of a total that were not read from the cache.
int64_t UncachedInput(const UsageTotals& t) {
  if (!runtimes::catalog::Describe(runtimes::catalog::Runtime::kCopilotCli)
           .input_includes_cache_reads)
    return t.Input;
  return t.Input > t.CacheRead ? t.Input - t.CacheRead : 0;
}

struct ToolCall {
  std::string ID;
  std::string Name;
  Value Arguments;  // an object, or null for a call never seen
};

struct ToolResult {
  std::string ID;
  std::string Name;
  std::string Output;
  bool Success = true;
  std::string ErrorMessage;
};

struct Classified {
  std::string action, category, severity, message;
};

Classified classifyTool(std::string_view raw_name, bool success) {
  const std::string name = Lower(Trim(raw_name));
  auto msg = [](std::string_view what) { return fmt::format("{} {}", kName, what); };
  if (name.starts_with("mcp__")) {
    return {"mcp.tool_invoked", "mcp", "info", msg("MCP tool invoked")};
  }
  if (name == "bash") return {"command.executed", "command", "info", msg("command executed")};
  for (std::string_view n : {"rg", "read", "view", "glob", "grep", "search", "read_file"}) {
    if (name == n) return {"file.read", "file", "info", msg("file read")};
  }
  if (name == "write" || name == "create") {
    return {"file.created", "file", "info", msg("file created")};
  }
  for (std::string_view n : {"edit", "patch", "replace", "str_replace_editor"}) {
    if (name == n) return {"file.modified", "file", "info", msg("file modified")};
  }
  if (success) return {"tool.completed", "tool", "info", msg("tool completed")};
  return {"tool.failed", "tool", "high", msg("tool failed")};
}

Value argumentsFrom(const Value* v) {
  if (v == nullptr) return Value::Object();
  if (v->is_object()) return *v;
  if (v->is_string()) {
    auto parsed = json::Parse(v->text());
    if (parsed && parsed->is_object()) return std::move(*parsed);
    if (parsed && parsed->is_null()) return Value::Object();
    Value raw = Value::Object();
    raw.Set("raw", Value::String(v->text()));
    return raw;
  }
  return Value::Object();
}

std::string pathFromCall(const Value& args) {
  std::string p = detail::firstString(&args, {"path", "file_path", "target_path", "absolute_path"});
  if (!p.empty()) return p;
  if (const Value* paths = Member(&args, "paths");
      paths != nullptr && paths->is_array() && !paths->items().empty() &&
      paths->items()[0].is_string() && !paths->items()[0].text().empty()) {
    return paths->items()[0].text();
  }
  return detail::firstString(&args, {"paths"});
}

std::string diffFromCall(const ToolCall& call, const std::string& path) {
  const std::string content = detail::firstStringRaw(&call.Arguments, {"content", "file_text"});
  const std::string lname = Lower(call.Name);
  if ((lname == "write" || lname == "create") && !path.empty() && !content.empty()) {
    return "--- /dev/null\n+++ " + path + "\n+" + ReplaceAll(content, "\n", "\n+") + "\n";
  }
  const std::string old_text = detail::firstStringRaw(&call.Arguments, {"old_string", "old_str"});
  const std::string new_text =
      detail::firstStringRaw(&call.Arguments, {"new_string", "new_str", "insert"});
  if (old_text.empty() && new_text.empty()) return "";
  return "-" + ReplaceAll(old_text, "\n", "\n-") + "\n+" + ReplaceAll(new_text, "\n", "\n+") +
         "\n";
}

std::string Language(std::string_view path) {
  size_t slash = path.find_last_of("/\\");
  std::string_view last = slash == std::string_view::npos ? path : path.substr(slash + 1);
  size_t dot = last.rfind('.');
  if (dot == std::string_view::npos) return "";
  return std::string(last.substr(dot + 1));
}

mo::MCPInfo mcpInfo(const std::string& name) {
  std::string_view rest = name;
  if (rest.size() > 4 && rest.starts_with("mcp__")) rest.remove_prefix(5);
  mo::MCPInfo m;
  size_t split = rest.find("__");
  if (split != std::string_view::npos) {
    m.server = std::string(rest.substr(0, split));
    m.tool = std::string(rest.substr(split + 2));
  } else {
    m.tool = name;
  }
  return m;
}

}  // namespace

struct Mapper::Impl {
  Impl(const SessionRef& ref, int64_t start_line, bool started)
      : ref_(ref), start_line_(start_line), started_(started) {
    if (ref_.Meta) {
      id_ = FirstNonBlank({ref_.Meta->ID, ref_.ID});
      cwd_ = FirstNonBlank({ref_.Meta->CWD, ref_.Meta->GitRoot});
      repository_ = ref_.Meta->Repository;
      branch_ = ref_.Meta->Branch;
      name_ = ref_.Meta->Name;
    } else {
      id_ = ref_.ID;
    }
    source_path_ = !ref_.Path.empty() ? ref_.Path
                   : ref_.Dir.empty() ? std::string("events.jsonl")
                   : ref_.Dir.back() == '/' ? ref_.Dir + "events.jsonl"
                                            : ref_.Dir + "/events.jsonl";
  }

  void Consume(const Record& rec, std::vector<MappedEvent>* out) {
    rec_ = &rec;
    out_ = out;
    const Value* data = &rec.Data;
    const std::string& t = rec.Type;
    if (rec.Line > start_line_) {
      if (t == "session.start") {
        NoteSessionStart(data);
        ApplySessionData(data);
        if (!started_) EmitSessionStarted(data);
      } else if (t == "session.resume") {
        ApplySessionData(data);
        EmitSessionContext(data, "resume", "session resumed");
      } else if (t == "session.model_change") {
        SetModel(data, {"newModel", "selectedModel"});
        EmitSessionContext(data, "model_change", "model changed");
      } else if (t == "assistant.message") {
        EmitAssistant(data);
      } else if (t == "tool.execution_start") {
        EmitToolCall(data);
      } else if (t == "tool.execution_complete") {
        EmitToolResult(data);
      } else if (t == "user.message") {
        EmitPrompt(data);
      } else if (t == "abort") {
        EmitAbort(data);
      } else if (t == "session.shutdown") {
        EmitShutdownUsage(data);
      }
    } else {
      if (t == "session.start") {
        NoteSessionStart(data);
        ApplySessionData(data);
      } else if (t == "session.resume") {
        ApplySessionData(data);
      } else if (t == "session.model_change") {
        SetModel(data, {"newModel", "selectedModel"});
      } else if (t == "assistant.message") {
        SetModel(data, {"model"});
        RememberAssistantOutput(data);
        RememberToolRequests(data);
      } else if (t == "tool.execution_start") {
        RememberToolCall(data);
      } else if (t == "session.shutdown") {
        RememberShutdownTotals(data);
      }
    }
    rec_ = nullptr;
    out_ = nullptr;
  }

  // ---- Context ----

  std::string SessionID() const { return FirstNonBlank({id_, ref_.ID}); }

  void SetModel(const Value* data, std::initializer_list<std::string_view> keys) {
    std::string m = detail::firstString(data, keys);
    if (!m.empty()) model_ = mo::SplitModelProvider(m).model;
  }

  void ApplySessionData(const Value* data) {
    if (auto v = detail::firstString(data, {"sessionId", "session_id", "id"}); !v.empty()) id_ = v;
    if (auto v = detail::firstString(data, {"copilotVersion", "version"}); !v.empty()) {
      version_ = v;
    }
    SetModel(data, {"selectedModel", "currentModel"});
    if (const Value* ctx = ObjectMember(data, "context")) {
      if (auto v = detail::firstString(ctx, {"cwd", "workingDirectory", "git_root"}); !v.empty()) {
        cwd_ = v;
      }
      if (auto v = detail::firstString(ctx, {"repository"}); !v.empty()) repository_ = v;
      if (auto v = detail::firstString(ctx, {"branch"}); !v.empty()) branch_ = v;
    }
  }

  // ---- Common fields ----

  mo::Event Base(std::string action, std::string category, std::string severity,
                 std::string message) const {
    mo::HarnessInfo h;
    h.name = "copilot_cli";
    if (!version_.empty()) h.version = version_;
    h.collection_method = "poll";
    mo::Event e = mo::NewEvent(std::move(action), std::move(category), std::move(severity), h, "",
                               std::move(message), "local", std::nullopt, "observed");
    const Value* time = rec_->Time.is_null() ? nullptr : &rec_->Time;
    const int64_t ms = detail::timestampMS(time, ref_.ModTimeUnixMS);
    if (ms > 0) e.timestamp = mo::FormatTimestamp(AtMS(ms));
    e.session = mo::SessionInfo{SessionID(), cwd_};
    if (!Blank(model_)) e.model = model_;
    return e;
  }

  void Append(mo::Event e, std::string_view part) {
    std::string key = fmt::format("{}:{}:{}:{}", source_path_, SessionID(), rec_->Line, part);
    e.event.id = copilotEventID(key);
    out_->push_back(MappedEvent{std::move(key), rec_->Line, std::move(e)});
  }

  Value RawObject(std::vector<std::pair<std::string, Value>> extra = {}) const {
    Value c = Value::Object();
    c.Set("source_path", Value::String(source_path_));
    c.Set("line", Value::Int(rec_->Line));
    c.Set("type", Value::String(rec_->Type));
    if (!rec_->ID.empty()) c.Set("record_id", Value::String(rec_->ID));
    for (auto& [k, v] : extra) c.Set(std::move(k), std::move(v));
    return c;
  }

  void SetRaw(mo::Event& e, std::vector<std::pair<std::string, Value>> extra = {}) const {
    e.raw["copilot"] = RawObject(std::move(extra));
  }

  // ---- Session, prompt, assistant and interruption events ----

  void EmitSessionStarted(const Value* data) {
    ApplySessionData(data);
    mo::Event e = Base("session.started", "session", "info",
                       fmt::format("{} session started", kName));
    Value c = Value::Object();
    c.Set("source_path", Value::String(source_path_));
    c.Set("line", Value::Int(rec_->Line));
    if (!repository_.empty()) c.Set("repository", Value::String(repository_));
    if (!branch_.empty()) c.Set("branch", Value::String(branch_));
    e.raw["copilot"] = std::move(c);
    Append(std::move(e), "session.started");
  }

  void EmitSessionContext(const Value* data, std::string_view change, std::string_view what) {
    mo::Event e = Base("session.context", "session", "info", fmt::format("{} {}", kName, what));
    Value c = Value::Object();
    c.Set("change", Value::String(std::string(change)));
    c.Set("source_path", Value::String(source_path_));
    c.Set("line", Value::Int(rec_->Line));
    if (auto m = detail::firstString(data, {"newModel", "selectedModel", "currentModel"});
        !m.empty()) {
      c.Set("model", Value::String(m));
    }
    if (auto r = detail::firstString(data, {"reasoningEffort"}); !r.empty()) {
      c.Set("reasoning_effort", Value::String(r));
    }
    e.raw["copilot"] = std::move(c);
    Append(std::move(e), change);
  }

  void EmitPrompt(const Value* data) {
    const std::string text = detail::firstStringRaw(data, {"content", "transformedContent"});
    if (Blank(text)) return;
    mo::Event e =
        Base("prompt.submitted", "prompt", "info", fmt::format("{} prompt submitted", kName));
    e.prompt = mo::PromptInfo{"", text};
    e.content = mo::RetainedContent(text, 4096);
    Value msg = Value::Object();
    msg.Set("role", Value::String("user"));
    msg.Set("parts", Value::Array({TextPart(text)}));
    if (!e.gen_ai) e.gen_ai.emplace();
    e.gen_ai->input = mo::GenAIInputInfo{Value::Array({std::move(msg)})};
    SetRaw(e);
    Append(std::move(e), "prompt.submitted");
    if (auto marker = mo::ParseHandoffMarker(text)) {
      mo::Event h = Base("session.handoff", "session", "info",
                         "Session continued from a " + marker->harness + " session");
      h.handoff = mo::HandoffInfo{marker->harness, marker->session_id};
      Append(std::move(h), "prompt.submitted.handoff");
    }
  }

  void EmitAssistant(const Value* data) {
    SetModel(data, {"model"});
    RememberAssistantOutput(data);
    RememberToolRequests(data);
    const std::string reasoning = detail::firstStringRaw(data, {"reasoningText"});
    if (!Blank(reasoning)) {
      mo::Event e = Base("agent.reasoning", "agent", "info",
                         fmt::format("{} assistant reasoning", kName));
      Value part = Value::Object();
      part.Set("type", Value::String("reasoning"));
      part.Set("text", Value::String(reasoning));
      Value msg = Value::Object();
      msg.Set("role", Value::String("assistant"));
      msg.Set("content", Value::Array({std::move(part)}));
      if (!e.gen_ai) e.gen_ai.emplace();
      e.gen_ai->output = mo::GenAIOutputInfo{Value::Array({std::move(msg)}), ""};
      e.content = mo::RetainedContent(reasoning, 2048);
      SetRaw(e);
      Append(std::move(e), "assistant.reasoning");
    }
    const std::string reply = detail::firstStringRaw(data, {"content"});
    if (!Blank(reply)) {
      mo::Event e =
          Base("agent.message", "agent", "info", fmt::format("{} assistant message", kName));
      Value msg = Value::Object();
      msg.Set("role", Value::String("assistant"));
      msg.Set("parts", Value::Array({TextPart(reply)}));
      if (!e.gen_ai) e.gen_ai.emplace();
      e.gen_ai->output = mo::GenAIOutputInfo{Value::Array({std::move(msg)}), ""};
      if (auto id = detail::firstString(data, {"messageId", "requestId", "serviceRequestId"});
          !id.empty()) {
        mo::GenAIResponseInfo resp;
        resp.id = id;
        resp.model = FirstNonBlank({model_, detail::firstString(data, {"model"})});
        e.gen_ai->response = std::move(resp);
      }
      e.content = mo::RetainedContent(reply, 2048);
      SetRaw(e);
      Append(std::move(e), "assistant.message");
    }
    EmitAssistantUsage(data);
  }

  void EmitAbort(const Value* data) {
    mo::Event e =
        Base("agent.error", "session", "high", fmt::format("{} request interrupted", kName));
    e.error = mo::ErrorInfo{FirstNonBlank({detail::firstString(data, {"reason"}), "aborted"})};
    SetRaw(e);
    Append(std::move(e), "abort");
  }

  // ---- Tool calls ----

  ToolCall ParseToolCall(const Value* data) {
    ToolCall c;
    c.ID = detail::firstString(data, {"toolCallId", "tool_call_id", "id"});
    c.Name = detail::firstString(data, {"toolName", "tool_name", "name"});
    c.Arguments = argumentsFrom(Member(data, "arguments"));
    return c;
  }

  ToolCall RememberToolCall(const Value* data) {
    ToolCall c = ParseToolCall(data);
    if (!c.ID.empty()) calls_[c.ID] = c;
    return c;
  }

  void RememberToolRequests(const Value* data) {
    const Value* reqs = Member(data, "toolRequests");
    if (reqs == nullptr || !reqs->is_array()) return;
    for (const Value& el : reqs->items()) {
      if (!el.is_object() || el.size() == 0) continue;
      ToolCall c;
      c.ID = detail::firstString(&el, {"toolCallId", "tool_call_id", "id"});
      c.Name = detail::firstString(&el, {"name", "toolName", "tool_name"});
      c.Arguments = argumentsFrom(el.Find("arguments"));
      if (!c.ID.empty()) calls_[c.ID] = std::move(c);
    }
  }

  static void ApplyCall(mo::Event& e, const ToolCall& call) {
    mo::GenAIToolCallInfo& tc = sessionsync::SetToolExecution(e, call.Name, call.ID);
    // No arguments (a call never seen, or an empty object) are left out.
    if (call.Arguments.is_object() && call.Arguments.size() > 0) tc.arguments = call.Arguments;
    if (auto path = pathFromCall(call.Arguments); !path.empty()) e.tool->path = path;
    if (auto cmd = detail::firstString(&call.Arguments, {"command", "cmd"}); !cmd.empty()) {
      e.tool->command = cmd;
    }
  }

  void EmitToolCall(const Value* data) {
    ToolCall call = RememberToolCall(data);
    if (call.Name.empty()) return;
    mo::Event e = Base("tool.invoked", "tool", "info", fmt::format("{} tool invoked", kName));
    e.tool = mo::ToolInfo{call.Name, "", "", ""};
    ApplyCall(e, call);
    SetRaw(e);
    Append(std::move(e), "tool.call");
  }

  static ToolResult ParseToolResult(const Value* data) {
    ToolResult r;
    if (const Value* s = Member(data, "success"); s != nullptr && s->is_bool()) {
      r.Success = s->AsBool();
    }
    const Value* result = ObjectMember(data, "result");
    const Value* error = ObjectMember(data, "error");
    r.Output = FirstNonBlank({detail::firstStringRaw(result, {"content", "detailedContent"}),
                             detail::stringifyOutput(result)});
    r.ErrorMessage = FirstNonBlank(
        {detail::firstStringRaw(error, {"message"}), detail::firstStringRaw(data, {"message"})});
    if (!r.Success && !r.ErrorMessage.empty()) r.Output = r.ErrorMessage;
    r.ID = detail::firstString(data, {"toolCallId", "tool_call_id", "id"});
    r.Name = detail::firstString(data, {"toolName", "tool_name", "name"});
    return r;
  }

  void EmitToolResult(const Value* data) {
    ToolResult res = ParseToolResult(data);
    ToolCall call;
    if (auto it = calls_.find(res.ID); it != calls_.end()) call = it->second;
    if (!res.Name.empty()) call.Name = res.Name;
    if (call.ID.empty()) call.ID = res.ID;
    if (call.Name.empty()) return;
    // The older editor tool names what it does in its "command": a view
    // reads.
    const bool views = Lower(Trim(call.Name)) == "str_replace_editor" &&
                       detail::firstString(&call.Arguments, {"command"}) == "view";
    Classified c = classifyTool(views ? "view" : call.Name, res.Success);
    mo::Event e = Base(c.action, c.category, c.severity, c.message);
    e.tool = mo::ToolInfo{call.Name, "", "", ""};
    ApplyCall(e, call);
    if (c.action == "file.read" || c.action == "file.created" || c.action == "file.modified") {
      mo::FileInfo file;
      file.path = pathFromCall(call.Arguments);
      file.operation = c.action == "file.created"    ? "create"
                       : c.action == "file.modified" ? "modify"
                                                     : "read";
      if (!file.path.empty()) file.language = Language(file.path);
      const std::string diff = diffFromCall(call, file.path);
      if (!diff.empty() && c.action != "file.read") {
        file.diff = diff;
        e.content = mo::RetainedContent(diff, 4096);
        if (e.content) {
          file.diff_hash = e.content->hash;
          file.diff_bytes = e.content->bytes;
        }
      } else if (!res.Output.empty()) {
        e.content = mo::RetainedContent(res.Output, 4096);
      }
      e.file = std::move(file);
    } else if (c.action == "command.executed") {
      mo::CommandInfo cmd;
      cmd.command = detail::firstString(&call.Arguments, {"command", "cmd"});
      cmd.output = res.Output;
      e.command = std::move(cmd);
      if (!res.Output.empty()) e.content = mo::RetainedContent(res.Output, 4096);
    } else if (c.action == "mcp.tool_invoked") {
      e.mcp = mcpInfo(call.Name);
    }
    if (!res.Success) e.error = mo::ErrorInfo{"tool_execution_failed"};
    SetRaw(e, {{"tool_result", *data}});
    Append(std::move(e), "tool.result");
  }

  // ---- Usage and cost ----

  void NoteSessionStart(const Value* data) {
    if (session_start_ms_ > 0) return;
    int64_t ms = detail::timestampMS(Member(data, "startTime"), 0);
    if (ms < 1) ms = detail::timestampMS(rec_->Time.is_null() ? nullptr : &rec_->Time, 0);
    session_start_ms_ = ms;
  }

  void RememberAssistantOutput(const Value* data) {
    const Whole n = int64Value(Member(data, "outputTokens"));
    if (!n.valid || n.value <= 0) return;
    const std::string key =
        FirstNonBlank({mo::SplitModelProvider(detail::firstString(data, {"model"})).model, model_,
                       "_unknown"});
    reported_[key] += n.value;
  }

  void EmitAssistantUsage(const Value* data) {
    const Whole n = int64Value(Member(data, "outputTokens"));
    if (!n.valid || n.value <= 0) return;
    mo::Event e = Base("token.usage", "metric", "info",
                       fmt::format("{} assistant output token usage", kName));
    if (!e.gen_ai) e.gen_ai.emplace();
    mo::GenAIUsageInfo usage;
    usage.output_tokens = n.value;
    e.gen_ai->usage = std::move(usage);
    SetRaw(e, {{"token_source", Value::String("assistant_message_output_tokens")}});
    Append(std::move(e), "assistant.usage");
  }

  // The models of a shutdown's "modelMetrics" in the record's order; a later
  // entry naming the same model replaces an earlier one.
  static std::vector<std::pair<std::string, UsageTotals>> ShutdownUsage(const Value* data) {
    std::vector<std::pair<std::string, UsageTotals>> out;
    const Value* metrics = ObjectMember(data, "modelMetrics");
    if (metrics == nullptr) return out;
    for (const json::Member& m : metrics->members()) {
      if (!m.value.is_object()) continue;
      const Value* usage = ObjectMember(&m.value, "usage");
      if (usage == nullptr || usage->size() == 0) continue;
      auto field = [&](std::string_view a, std::string_view b) -> int64_t {
        const Value* v = usage->Find(a);
        if (v == nullptr) v = usage->Find(b);
        return int64Value(v).value;
      };
      UsageTotals t;
      t.Input = field("inputTokens", "input_tokens");
      t.Output = field("outputTokens", "output_tokens");
      t.CacheRead = field("cacheReadTokens", "cache_read_tokens");
      t.CacheWrite = field("cacheWriteTokens", "cache_write_tokens");
      t.Reasoning = field("reasoningTokens", "reasoning_tokens");
      std::string key = mo::SplitModelProvider(m.key).model;
      bool replaced = false;
      for (auto& [k, v] : out) {
        if (k == key) {
          v = t;
          replaced = true;
        }
      }
      if (!replaced) out.emplace_back(std::move(key), t);
    }
    return out;
  }

  struct CostDelta {
    int64_t delta = 0;
    std::string reason;
  };

  CostDelta ShutdownCostDelta(const Value* data) {
    auto total = nanoAiuValue(Member(data, "totalNanoAiu"));
    if (!total) return {};
    if (session_start_ms_ <= 0) {
      session_start_ms_ = detail::timestampMS(Member(data, "sessionStartTime"), 0);
    }
    const int64_t previous = last_cost_;
    last_cost_ = *total;
    if (*total <= previous) return {};
    if (session_start_ms_ <= 0) return {0, "session_start_unknown"};
    if (session_start_ms_ < kPremiumRequestCutoffMS) return {0, "premium_request_billing"};
    return {*total - previous, ""};
  }

  void RememberShutdownTotals(const Value* data) {
    for (auto& [key, totals] : ShutdownUsage(data)) {
      shutdown_totals_[key] = totals;
      reported_[key] = 0;
    }
    (void)ShutdownCostDelta(data);
  }

  void EmitShutdownUsage(const Value* data) {
    const auto models = ShutdownUsage(data);
    const CostDelta cost = ShutdownCostDelta(data);
    const bool has_cost = cost.delta >= 1;
    const bool cost_in_model = has_cost && models.size() == 1;
    const double usd = static_cast<double>(cost.delta) / 1e11;
    auto cost_extras = [&](std::vector<std::pair<std::string, Value>>& extra) {
      extra.emplace_back("cumulative_total_premium_requests",
                         numberValue(Member(data, "totalPremiumRequests")));
      extra.emplace_back("cumulative_total_nano_aiu", numberValue(Member(data, "totalNanoAiu")));
    };
    for (const auto& [key, cur] : models) {
      UsageTotals prev;
      if (auto it = shutdown_totals_.find(key); it != shutdown_totals_.end()) prev = it->second;
      int64_t reported = 0;
      if (auto it = reported_.find(key); it != reported_.end()) reported = it->second;
      mo::GenAIUsageInfo usage;
      bool any = false;
      auto positive = [&](int64_t n) -> std::optional<int64_t> {
        if (n <= 0) return std::nullopt;
        any = true;
        return n;
      };
      // The report counts cache reads apart from the input: where Copilot
      // CLI's input count holds them, only the rest is input.
      usage.input_tokens = positive(UncachedInput(cur) - UncachedInput(prev));
      usage.output_tokens =
          positive((cur.Output > prev.Output ? cur.Output - prev.Output : 0) - reported);
      if (auto n = positive(cur.CacheRead - prev.CacheRead)) {
        usage.cache_read = mo::GenAIUsageCacheReadInfo{n};
      }
      if (auto n = positive(cur.CacheWrite - prev.CacheWrite)) {
        mo::GenAIUsageCacheCreationInfo cc;
        cc.input_tokens = n;
        usage.cache_creation = cc;
      }
      if (auto n = positive(cur.Reasoning - prev.Reasoning)) {
        usage.reasoning = mo::GenAIUsageReasoningInfo{n};
      }
      if (cost_in_model) {
        usage.cost_usd = usd;
        any = true;
      }
      shutdown_totals_[key] = cur;
      reported_[key] = 0;
      if (!any) continue;
      mo::Event e = Base("token.usage", "metric", "info",
                         fmt::format("{} shutdown token usage", kName));
      e.model = key;
      if (!e.gen_ai) e.gen_ai.emplace();
      e.gen_ai->usage = std::move(usage);
      std::vector<std::pair<std::string, Value>> extra;
      extra.emplace_back("token_source", Value::String("session_shutdown_model_metrics_delta"));
      extra.emplace_back("output_tokens_already_reported", Value::Int(reported));
      cost_extras(extra);
      if (has_cost) {
        extra.emplace_back("cost_source", Value::String("session_shutdown_total_nano_aiu_delta"));
        extra.emplace_back("nano_aiu_delta", Value::Int(cost.delta));
      } else if (!cost.reason.empty()) {
        extra.emplace_back("cost_omitted", Value::String(cost.reason));
      }
      SetRaw(e, std::move(extra));
      Append(std::move(e), "shutdown.usage." + key);
    }
    if (has_cost && !cost_in_model) {
      mo::Event e =
          Base("token.usage", "metric", "info", fmt::format("{} session cost", kName));
      e.model.clear();
      if (!e.gen_ai) e.gen_ai.emplace();
      mo::GenAIUsageInfo usage;
      usage.cost_usd = usd;
      e.gen_ai->usage = std::move(usage);
      std::vector<std::pair<std::string, Value>> extra;
      cost_extras(extra);
      extra.emplace_back("cost_source", Value::String("session_shutdown_total_nano_aiu_delta"));
      extra.emplace_back("nano_aiu_delta", Value::Int(cost.delta));
      SetRaw(e, std::move(extra));
      Append(std::move(e), "shutdown.cost");
    }
  }

  const SessionRef ref_;
  const int64_t start_line_;
  const bool started_;
  std::string source_path_;
  std::string id_, cwd_, repository_, branch_, name_, version_;
  std::string model_;
  std::map<std::string, ToolCall> calls_;
  std::map<std::string, UsageTotals> shutdown_totals_;
  std::map<std::string, int64_t> reported_;
  int64_t session_start_ms_ = 0;
  int64_t last_cost_ = 0;
  const Record* rec_ = nullptr;
  std::vector<MappedEvent>* out_ = nullptr;
};

Mapper::Mapper(const SessionRef& ref, int64_t start_line, bool started)
    : impl_(std::make_unique<Impl>(ref, start_line, started)) {}
Mapper::~Mapper() = default;
Mapper::Mapper(Mapper&&) noexcept = default;
Mapper& Mapper::operator=(Mapper&&) noexcept = default;

void Mapper::Consume(const Record& rec, std::vector<MappedEvent>* out) { impl_->Consume(rec, out); }

std::vector<MappedEvent> MapSession(const std::vector<Record>& records, int64_t start_line,
                                    bool started, const SessionRef& ref) {
  Mapper m(ref, start_line, started);
  std::vector<MappedEvent> out;
  for (const Record& r : records) m.Consume(r, &out);
  return out;
}

std::string copilotEventID(std::string_view key) {
  return crypto::FormatUuid(crypto::Uuid5(kNamespace, key));
}

namespace detail {

int64_t timestampMS(const Value* v, int64_t fallback) {
  if (v == nullptr) return fallback;
  auto scale = [](double d) -> int64_t {
    if (d < 1e12) return TruncToInt64(d * 1000);
    return TruncToInt64(d);
  };
  if (v->is_number()) {
    auto d = v->AsDouble();
    return d ? scale(*d) : fallback;
  }
  if (!v->is_string()) return fallback;
  if (auto n = ParseInteger(sys::TrimSpace(v->text()))) {
    if (*n < 1000000000000LL) {
      if (*n > INT64_MAX / 1000 || *n < INT64_MIN / 1000) return fallback;
      return *n * 1000;
    }
    return *n;
  }
  auto t = mo::ParseTimestamp(v->text());
  if (!t) return fallback;
  return t->unix_seconds * 1000 + t->nanos / 1000000;
}

std::string stringifyOutput(const Value* result) {
  if (result == nullptr || !result->is_object() || result->size() == 0) return "";
  return json::Encode(*result, json::WriteOptions{.indent = true});
}

}  // namespace detail

}  // namespace wispen::copilotsession
