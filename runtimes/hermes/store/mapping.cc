#include "runtimes/hermes/store/mapping.h"

#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdlib>

#include "internal/sessionsync/store_event.h"
#include "lib/crypto/crypto.h"
#include "lib/sys/sys.h"
#include "pkg/morvellanobserve/capture/handoff_marker.h"
#include "pkg/morvellanobserve/sanitize/fit.h"
#include "runtimes/hermes/store/hermessession_detail.h"

namespace wispen::hermessession {

namespace mo = morvellanobserve;
using json::Value;

namespace {

// 58243d29-5ea1-4bbe-85a7-4911a718db0c: the namespace of this collector's
// ids. Changing it changes every id the collector ever wrote.
constexpr crypto::UuidBytes kNamespace = {0x58, 0x24, 0x3d, 0x29, 0x5e, 0xa1, 0x4b, 0xbe,
                                          0x85, 0xa7, 0x49, 0x11, 0xa7, 0x18, 0xdb, 0x0c};

using detail::Trim;

using detail::Lower;

bool Contains(std::string_view s, std::string_view part) {
  return s.find(part) != std::string_view::npos;
}

bool IsTrue(const Value& obj, std::string_view key) {
  const Value* v = obj.Find(key);
  return v != nullptr && v->is_bool() && v->AsBool();
}

std::chrono::system_clock::time_point AtMS(int64_t ms) {
  return sys::FromUnixMillis(ms);
}

// An arguments value as an object (anything else reads as an empty one).
Value ArgsObject(const Value& v) { return v.is_object() ? v : Value::Object(); }

Value OutputMessage(std::string_view text, std::string_view type) {
  Value msg = Value::Object();
  msg.Set("role", Value::String("assistant"));
  msg.Set("content", Value::String(std::string(text)));
  if (!type.empty()) msg.Set("type", Value::String(std::string(type)));
  return Value::Array({msg});
}

void MergeHermesRaw(mo::Event& e, const std::string& key, Value value) {
  Value& hermes = e.raw["hermes"];
  if (!hermes.is_object()) hermes = Value::Object();
  hermes.Set(key, std::move(value));
}

class Mapper {
 public:
  Mapper(const Cursor& cursor, std::string_view home_key, const Session& session)
      : cursor_(cursor), home_key_(home_key), session_(session) {}

  Mapped Run(const std::vector<Message>& messages) {
    for (const auto& [key, stored] : cursor_.pending_calls) {
      ToolCall call;
      if (!json::DecodeFrom(stored, call) || call.id.empty()) continue;
      open_[key] = std::move(call);
    }
    if (!cursor_.started) {
      mo::Event e = Base(session_.StartedAtMS, "session.started", "session", "info",
                         "Hermes session started");
      Value hermes = Value::Object();
      hermes.Set("source", Value::String(session_.Source));
      hermes.Set("title", Value::String(session_.Title));
      hermes.Set("parent_session_id", Value::String(session_.ParentSessionID));
      e.raw["hermes"] = std::move(hermes);
      Append(0, "session.started", std::move(e));
    }
    for (const Message& m : messages) MapMessage(m);
    MapUsage();
    MapSessionEnd();
    Mapped result;
    result.events = std::move(out_);
    for (const auto& [key, call] : open_) {
      auto value = json::Parse(json::Marshal(call));
      if (value) result.pending[key] = std::move(*value);
    }
    return result;
  }

 private:
  mo::Event Base(int64_t ms, std::string action, std::string category, std::string severity,
                 std::string message) {
    mo::HarnessInfo harness;
    harness.name = "hermes";
    harness.collection_method = "poll";
    mo::Event e = mo::NewEvent(std::move(action), std::move(category), std::move(severity), harness,
                               "", std::move(message), "local", std::nullopt, "observed");
    if (ms > 0) e.timestamp = mo::FormatTimestamp(AtMS(ms));
    e.session = mo::SessionInfo{session_.ID, session_.CWD};
    if (!session_.Model.empty()) {
      std::string model = mo::SplitModelProvider(session_.Model).model;
      if (!model.empty()) {
        e.model = model;
        if (!e.gen_ai) e.gen_ai.emplace();
        if (!e.gen_ai->request) e.gen_ai->request.emplace();
        e.gen_ai->request->model = model;
      }
    }
    return e;
  }

  mo::Event ToolEvent(int64_t ms, const std::string& call_id, const std::string& name,
                      const Value& args, const detail::Classified& c) {
    mo::Event e = Base(ms, c.action, c.category, c.severity, c.message);
    mo::ToolInfo tool;
    tool.name = name;
    tool.command = detail::firstString(args, {"command", "cmd"});
    tool.path = detail::firstString(args, {"path", "file_path", "target_path"});
    e.tool = tool;
    mo::GenAIToolCallInfo& call = sessionsync::SetToolExecution(e, name, call_id);
    if (args.is_object() && args.size() > 0) call.arguments = args;
    return e;
  }

  void Append(int64_t message_id, std::string_view part, mo::Event e) {
    std::string key = fmt::format("{}:{}:{}", session_.ID, message_id, part);
    if (!home_key_.empty()) key = std::string(home_key_) + "\n" + key;
    e.event.id = hermesEventID(key);
    out_.push_back(MappedEvent{message_id, std::move(e)});
  }

  void MapMessage(const Message& m) {
    if (m.TimestampMS > latest_ms_) latest_ms_ = m.TimestampMS;
    const std::string role = Lower(Trim(m.Role));
    if (role == "user") {
      std::string text = Trim(m.Content);
      if (text.empty()) return;
      mo::Event e =
          Base(m.TimestampMS, "prompt.submitted", "prompt", "info", "Hermes prompt submitted");
      e.prompt = mo::PromptInfo{"", text};
      e.content = mo::RetainedContent(text, 4096);
      Append(m.ID, "prompt.submitted", std::move(e));
      if (auto marker = mo::ParseHandoffMarker(text)) {
        mo::Event h = Base(m.TimestampMS, "session.handoff", "session", "info",
                           "Session continued from a " + marker->harness + " session");
        h.handoff = mo::HandoffInfo{marker->harness, marker->session_id};
        Append(m.ID, "prompt.submitted.handoff", std::move(h));
      }
      return;
    }
    if (role == "assistant") {
      auto parts = detail::reasoningParts(m);
      for (size_t i = 0; i < parts.size(); ++i) {
        mo::Event e =
            Base(m.TimestampMS, "agent.reasoning", "session", "info", "Hermes agent reasoning");
        e.content = mo::RetainedContent(parts[i], 4096);
        if (!e.gen_ai) e.gen_ai.emplace();
        e.gen_ai->output = mo::GenAIOutputInfo{OutputMessage(parts[i], "reasoning"), ""};
        MergeHermesRaw(e, "reasoning_part", Value::Int(static_cast<int64_t>(i)));
        Append(m.ID, fmt::format("reasoning.{}", i), std::move(e));
      }
      std::string text = Trim(m.Content);
      if (!text.empty()) {
        mo::Event e =
            Base(m.TimestampMS, "agent.message", "agent", "info", "Hermes assistant message");
        e.content = mo::RetainedContent(text, 4096);
        if (!e.gen_ai) e.gen_ai.emplace();
        e.gen_ai->output = mo::GenAIOutputInfo{OutputMessage(text, ""), ""};
        Append(m.ID, "agent.message", std::move(e));
      }
      auto calls = detail::parseToolCalls(m.ToolCalls);
      for (size_t i = 0; i < calls.size(); ++i) {
        open_[calls[i].id] = calls[i];
        Value args = ArgsObject(calls[i].arguments);
        mo::Event e = ToolEvent(m.TimestampMS, calls[i].id, calls[i].name, args,
                                {"tool.invoked", "tool", "info", "Hermes tool invoked"});
        Append(m.ID, fmt::format("tool_call.{}", i), std::move(e));
      }
      return;
    }
    if (role == "tool") {
      ToolCall call;
      auto it = open_.find(m.ToolCallID);
      if (it == open_.end() || it->second.id.empty()) {
        call.id = m.ToolCallID;
        call.name = m.ToolName;
      } else {
        call = it->second;
      }
      if (call.name.empty()) call.name = m.ToolName;
      open_.erase(m.ToolCallID);
      MapToolResult(m, call);
    }
  }

  void MapToolResult(const Message& m, const ToolCall& call) {
    Value result = detail::decodeJSONObject(m.Content);
    Value args = ArgsObject(call.arguments);
    detail::Classified c = detail::classifyTool(call.name, args, result);
    mo::Event e = ToolEvent(m.TimestampMS, call.id, call.name, args, c);
    std::string output =
        detail::firstString(result, {"output", "stdout", "stderr", "result", "content"});
    if (!output.empty()) e.content = mo::RetainedContent(output, 4096);
    if (c.action == "file.read" || c.action == "file.created" || c.action == "file.modified") {
      mo::FileInfo file;
      file.path = detail::firstString(args, {"path", "file_path", "target_path"});
      file.operation = c.action == "file.read"      ? "read"
                       : c.action == "file.created" ? "create"
                                                    : "modify";
      if (!file.path.empty()) file.language = detail::Language(file.path);
      std::string diff = detail::firstString(args, {"diff", "patch"});
      if (!diff.empty()) {
        file.diff = diff;
        e.content = mo::RetainedContent(diff, 4096);
        if (e.content) {
          file.diff_hash = e.content->hash;
          file.diff_bytes = e.content->bytes;
        }
      }
      e.file = std::move(file);
    } else if (c.action == "command.executed") {
      mo::CommandInfo cmd;
      cmd.command = detail::firstString(args, {"command", "cmd"});
      cmd.output = detail::firstString(result, {"output", "stdout", "stderr", "result"});
      cmd.exit_code = detail::intArg(result, {"exit_code", "exitCode", "code"});
      if (cmd.exit_code && *cmd.exit_code != 0) e.error = mo::ErrorInfo{"command_failed"};
      e.command = std::move(cmd);
    } else if (c.action == "mcp.tool_invoked") {
      mo::MCPInfo mcp;
      mcp.tool = call.name;
      e.mcp = std::move(mcp);
    }
    if (!e.error && !detail::firstString(result, {"error"}).empty()) {
      e.error = mo::ErrorInfo{"tool_error"};
    }
    MergeHermesRaw(e, "tool_result", result);
    Append(m.ID, "tool_result", std::move(e));
  }

  void MapUsage() {
    const Session& s = session_;
    const double cost = s.ActualCostUSD > 0 ? s.ActualCostUSD : s.EstimatedCostUSD;
    mo::GenAIUsageInfo usage;
    bool any = false;
    auto delta = [&](int64_t total, int64_t seen) -> std::optional<int64_t> {
      if (total - seen <= 0) return std::nullopt;
      any = true;
      return total - seen;
    };
    usage.input_tokens = delta(s.InputTokens, cursor_.input_tokens);
    usage.output_tokens = delta(s.OutputTokens, cursor_.output_tokens);
    if (auto d = delta(s.CacheReadTokens, cursor_.cache_read_tokens)) {
      usage.cache_read = mo::GenAIUsageCacheReadInfo{d};
    }
    if (auto d = delta(s.CacheWriteTokens, cursor_.cache_write_tokens)) {
      mo::GenAIUsageCacheCreationInfo cc;
      cc.input_tokens = d;
      usage.cache_creation = cc;
    }
    if (auto d = delta(s.ReasoningTokens, cursor_.reasoning_tokens)) {
      usage.reasoning = mo::GenAIUsageReasoningInfo{d};
    }
    if (cost - cursor_.cost_usd > 0) {
      usage.cost_usd = cost - cursor_.cost_usd;
      any = true;
    }
    if (!any) return;
    int64_t at = 0;
    for (int64_t t : {s.EndedAtMS, latest_ms_, s.LastMessageAtMS, s.StartedAtMS}) {
      if (t != 0) {
        at = t;
        break;
      }
    }
    mo::Event e = Base(at, "token.usage", "metric", "info", "Hermes token usage");
    if (!e.gen_ai) e.gen_ai.emplace();
    e.gen_ai->usage = usage;
    Value hermes = Value::Object();
    hermes.Set("token_source", Value::String("session_totals_delta"));
    hermes.Set("cost_status", Value::String(s.CostStatus));
    hermes.Set("cost_source", Value::String(s.CostSource));
    e.raw["hermes"] = std::move(hermes);
    Append(0,
           fmt::format("token.usage.{}.{}.{}.{}.{}.{}", s.InputTokens, s.OutputTokens,
                       s.CacheReadTokens, s.CacheWriteTokens, s.ReasoningTokens,
                       detail::FormatG(cost)),
           std::move(e));
  }

  void MapSessionEnd() {
    if (session_.EndedAtMS == 0 || session_.EndedAtMS == cursor_.ended_at_ms) return;
    mo::Event e =
        Base(session_.EndedAtMS, "session.ended", "session", "info", "Hermes session ended");
    Value hermes = Value::Object();
    hermes.Set("end_reason", Value::String(session_.EndReason));
    e.raw["hermes"] = std::move(hermes);
    Append(0, fmt::format("session.ended.{}", session_.EndedAtMS), std::move(e));
  }

  const Cursor& cursor_;
  std::string_view home_key_;
  const Session& session_;
  std::vector<MappedEvent> out_;
  std::map<std::string, ToolCall> open_;
  int64_t latest_ms_ = 0;
};

}  // namespace

std::string hermesEventID(std::string_view key) {
  return crypto::FormatUuid(crypto::Uuid5(kNamespace, key));
}

Mapped mapSession(const std::vector<Message>& messages, const Cursor& cursor,
                  std::string_view home_key, const Session& session) {
  return Mapper(cursor, home_key, session).Run(messages);
}

namespace detail {

std::string FormatPlain(double d) {
  if (!std::isfinite(d)) return std::isnan(d) ? "NaN" : (d > 0 ? "+Inf" : "-Inf");
  char buf[512];
  auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed);
  return std::string(buf, r.ptr);
}

std::string FormatG(double d) {
  if (!std::isfinite(d)) return std::isnan(d) ? "NaN" : (d > 0 ? "+Inf" : "-Inf");
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  std::string sci(buf, r.ptr);
  size_t e = sci.find('e');
  int exp = std::atoi(sci.c_str() + e + 1);
  if (d == 0 || (exp >= -4 && exp < 6)) return FormatPlain(d);
  return sci;
}

std::string firstString(const Value& obj, std::initializer_list<std::string_view> keys) {
  if (!obj.is_object()) return "";
  for (std::string_view key : keys) {
    const Value* v = obj.Find(key);
    if (v == nullptr) continue;
    if (v->is_number()) {
      if (auto d = v->AsDouble()) return FormatPlain(*d);
      continue;
    }
    if (v->is_string() && !sys::TrimSpace(v->text()).empty()) return v->text();
  }
  return "";
}

std::optional<int64_t> intArg(const Value& obj, std::initializer_list<std::string_view> keys) {
  if (!obj.is_object()) return std::nullopt;
  for (std::string_view key : keys) {
    const Value* v = obj.Find(key);
    if (v == nullptr) continue;
    if (v->is_number()) {
      auto d = v->AsDouble();
      if (!d || !std::isfinite(*d) || std::fabs(*d) >= 9.2e18) continue;
      return static_cast<int64_t>(std::trunc(*d));
    }
    if (v->is_string()) {
      std::string text = Trim(v->text());
      if (text.empty()) continue;
      std::string_view digits = text;
      if (digits[0] == '+') digits.remove_prefix(1);
      int64_t n = 0;
      auto r = std::from_chars(digits.data(), digits.data() + digits.size(), n);
      if (digits.empty() || r.ec != std::errc() || r.ptr != digits.data() + digits.size() ||
          (text[0] == '+' && !digits.empty() && digits[0] == '-')) {
        continue;
      }
      return n;
    }
  }
  return std::nullopt;
}

Value decodeJSONObject(std::string_view text) {
  std::string t = Trim(text);
  if (t.empty()) return Value::Object();
  auto v = json::Parse(t);
  if (v && v->is_object()) return *v;
  if (v && v->is_null()) return Value::Object();
  Value out = Value::Object();
  out.Set("result", Value::String(t));
  return out;
}

std::vector<ToolCall> parseToolCalls(std::string_view text) {
  std::string t = Trim(text);
  if (t.empty()) return {};
  auto v = json::Parse(t);
  if (!v || !v->is_array()) return {};
  for (const Value& el : v->items()) {
    if (!el.is_object()) return {};
  }
  auto args_of = [](const Value* a) -> Value {
    if (a == nullptr) return Value();
    if (a->is_object()) return a->size() > 0 ? *a : Value();
    if (a->is_string()) {
      Value d = decodeJSONObject(a->text());
      return d.size() > 0 ? d : Value();
    }
    return Value();
  };
  std::vector<ToolCall> out;
  for (const Value& el : v->items()) {
    ToolCall call;
    call.id = firstString(el, {"id", "call_id"});
    if (call.id.empty()) call.id = firstString(el, {"tool_call_id"});
    call.name = firstString(el, {"name", "tool_name"});
    const Value* fn = el.Find("function");
    if (fn != nullptr && fn->is_object()) {
      if (sys::TrimSpace(call.name).empty()) call.name = firstString(*fn, {"name"});
      call.arguments = args_of(fn->Find("arguments"));
    } else {
      call.arguments = args_of(el.Find("arguments"));
    }
    out.push_back(std::move(call));
  }
  return out;
}

Classified classifyTool(std::string_view raw_name, const Value& args, const Value& result) {
  const std::string name = Lower(Trim(raw_name));
  auto any = [&](std::initializer_list<std::string_view> parts) {
    for (auto p : parts) {
      if (Contains(name, p)) return true;
    }
    return false;
  };
  if (Contains(name, "__") || name.starts_with("mcp_")) {
    return {"mcp.tool_invoked", "mcp", "info", "Hermes MCP tool invoked"};
  }
  if (name == "terminal" || any({"shell", "bash"}) ||
      !firstString(args, {"command", "cmd"}).empty()) {
    return {"command.executed", "command", "info", "Hermes command executed"};
  }
  if (any({"read", "grep", "search", "list", "find"})) {
    return {"file.read", "file", "info", "Hermes file read"};
  }
  if (any({"create", "write"})) return {"file.created", "file", "info", "Hermes file created"};
  if (any({"edit", "patch", "replace"})) {
    return {"file.modified", "file", "info", "Hermes file modified"};
  }
  if (!firstString(result, {"error"}).empty() || IsTrue(result, "error") ||
      IsTrue(result, "failed")) {
    return {"tool.failed", "tool", "high", "Hermes tool failed"};
  }
  return {"tool.completed", "tool", "info", "Hermes tool completed"};
}

std::vector<std::string> reasoningParts(const Message& m) {
  std::vector<std::string> out;
  for (const std::string* text : {&m.Reasoning, &m.ReasoningContent, &m.ReasoningDetails}) {
    std::string t = Trim(*text);
    if (t.empty()) continue;
    bool seen = false;
    for (const auto& p : out) seen = seen || p == t;
    if (!seen) out.push_back(std::move(t));
  }
  return out;
}

std::string Language(std::string_view path) {
  size_t slash = path.find_last_of("/\\");
  std::string_view last = slash == std::string_view::npos ? path : path.substr(slash + 1);
  size_t dot = last.rfind('.');
  if (dot == std::string_view::npos) return "";
  return std::string(last.substr(dot + 1));
}

}  // namespace detail

}  // namespace wispen::hermessession
