#include "runtimes/harness2/store/mapping.h"

#include <fmt/core.h>

#include <charconv>
#include <chrono>
#include <cmath>

#include "internal/sessionsync/store_event.h"
#include "lib/crypto/crypto.h"
#include "lib/json/writer.h"
#include "lib/sys/sys.h"
#include "pkg/morvellanobserve/sanitize/fit.h"
#include "runtimes/harness2/store/mapper_impl.h"

namespace wispen::harness2session {

namespace mo = morvellanobserve;
using json::Value;

namespace {

// 3c910e7f-22d4-4b58-9a13-6ec045b72fa8: the namespace of this collector's
// ids. Changing it changes every id the collector ever wrote.
constexpr crypto::UuidBytes kNamespace = {0x3c, 0x91, 0x0e, 0x7f, 0x22, 0xd4, 0x4b, 0x58,
                                          0x9a, 0x13, 0x6e, 0xc0, 0x45, 0xb7, 0x2f, 0xa8};

Value Obj(std::initializer_list<std::pair<const char*, Value>> members) {
  Value o = Value::Object();
  for (const auto& [k, v] : members) o.Set(k, v);
  return o;
}

std::optional<int64_t> ParseInt(std::string_view t) {
  int64_t n = 0;
  if (!t.empty() && t[0] == '+') t.remove_prefix(1);
  auto r = std::from_chars(t.data(), t.data() + t.size(), n, 10);
  if (r.ec != std::errc() || r.ptr != t.data() + t.size() || t.empty()) return std::nullopt;
  return n;
}

}  // namespace

const Value* objectMember(const Value* obj, std::string_view key) {
  if (obj == nullptr || !obj->is_object()) return nullptr;
  const Value* v = obj->Find(key);
  return v != nullptr && v->is_object() ? v : nullptr;
}

namespace detail {

std::string str(const Value* obj, std::initializer_list<std::string_view> keys) {
  if (obj == nullptr || !obj->is_object()) return "";
  for (std::string_view k : keys) {
    const Value* v = obj->Find(k);
    if (v != nullptr && v->is_string() && !sys::TrimSpace(v->text()).empty()) return v->text();
  }
  return "";
}

std::pair<int64_t, bool> num(const Value* obj, std::string_view key) {
  if (obj == nullptr || !obj->is_object()) return {0, false};
  const Value* v = obj->Find(key);
  if (v == nullptr) return {0, false};
  if (v->is_number()) {
    // Numbers are read as double-precision values first, so 12.0 is 12 and
    // digits past 2^53 are rounded as such a value rounds them.
    auto d = v->AsDouble();
    if (!d || !std::isfinite(*d) || std::trunc(*d) != *d || std::fabs(*d) > 9007199254740992.0) {
      return {0, false};
    }
    return {static_cast<int64_t>(*d), true};
  }
  if (v->is_string()) {
    if (auto n = ParseInt(sys::TrimSpace(v->text()))) return {*n, true};
  }
  return {0, false};
}

std::optional<int64_t> exitCode(const Value* obj, std::string_view key) {
  auto [n, ok] = num(obj, key);
  if (!ok || n < INT32_MIN || n > INT32_MAX) return std::nullopt;
  return n;
}

std::string outputText(const Value* v) {
  if (v == nullptr) return "";
  if (v->is_string()) return v->text();
  return json::Encode(*v);
}

std::string firstNonEmpty(std::initializer_list<std::string_view> texts) {
  for (std::string_view t : texts) {
    if (!sys::TrimSpace(t).empty()) return std::string(t);
  }
  return "";
}

std::string truncate(std::string_view text, size_t n) {
  if (text.size() <= n) return std::string(text);
  size_t cut = n;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  return std::string(text.substr(0, cut));
}

std::string fileLanguage(std::string_view path) {
  const size_t slash = path.find_last_of('/');
  std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  const size_t dot = name.rfind('.');
  if (dot == std::string_view::npos) return "";
  return std::string(name.substr(dot + 1));
}

bool nameHasToken(std::string_view name, std::string_view word) {
  std::string token;
  auto flush = [&] {
    const bool hit = !token.empty() && token == word;
    token.clear();
    return hit;
  };
  for (char raw : name) {
    char c = raw >= 'A' && raw <= 'Z' ? static_cast<char>(raw - 'A' + 'a') : raw;
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
      token.push_back(c);
    } else if (flush()) {
      return true;
    }
  }
  return flush();
}

ToolClass classifyOpenCodeTool(std::string_view raw_name, std::string_view status) {
  std::string name(sys::TrimSpace(raw_name));
  for (char& c : name) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  auto any = [&](std::initializer_list<std::string_view> words) {
    for (std::string_view w : words) {
      if (nameHasToken(name, w)) return true;
    }
    return false;
  };
  if (any({"mcp"})) {
    return {"mcp.tool_invoked", "mcp", "info", "Harness² executor MCP tool invoked"};
  }
  if (any({"bash", "shell", "terminal"}) || name == "powershell") {
    return {"command.executed", "command", "info", "Harness² executor command executed"};
  }
  if (any({"read", "view", "list", "grep", "glob"})) {
    return {"file.read", "file", "info", "Harness² executor file read"};
  }
  if (any({"write", "create"})) {
    return {"file.created", "file", "info", "Harness² executor file created"};
  }
  if (any({"edit", "patch"}) || name == "applypatch" || name == "multiedit") {
    return {"file.modified", "file", "info", "Harness² executor file modified"};
  }
  if (status == "error") return {"tool.failed", "tool", "high", "Harness² executor tool failed"};
  return {"tool.completed", "tool", "info", "Harness² executor tool completed"};
}

}  // namespace detail

std::string harness2EventID(std::string_view key) {
  return crypto::FormatUuid(crypto::Uuid5(kNamespace, key));
}

std::string sessionIDFromLine(std::string_view format, const Value& line) {
  if (format == kCodexExec) {
    if (detail::str(&line, {"type"}) != "thread.started") return "";
    return detail::str(&line, {"thread_id"});
  }
  if (format == kOpenCodeRun) return detail::str(&line, {"sessionID"});
  return "";
}

bool mayHoldSessionID(std::string_view format, std::string_view line) {
  if (format == kCodexExec) return line.find("thread.started") != std::string_view::npos;
  if (format == kOpenCodeRun) return line.find("sessionID") != std::string_view::npos;
  return false;
}

std::string fallbackSessionID(const TrajectoryRef& ref) {
  const auto digest = crypto::Sha256(Executor(ref.Format) + ":" + ref.Rel);
  return "harness2-" + crypto::Hex(digest.data(), 8);
}

std::string sessionIDOf(const Trajectory& t) {
  for (const Line& line : t.Lines) {
    if (std::string id = sessionIDFromLine(t.Ref.Format, line.Object); !id.empty()) return id;
  }
  return fallbackSessionID(t.Ref);
}

// ---- Mapper ----

Mapper::Impl::Impl(const TrajectoryRef& ref, int64_t cursor_line, bool started,
                   std::string session_id)
    : ref_(ref),
      cursor_(cursor_line),
      started_(started),
      session_id_(std::move(session_id)),
      executor_(Executor(ref.Format)) {}

void Mapper::Impl::Consume(const Line& line) {
  if (ref_.Format == kCodexExec) {
    mapCodexLine(line);
  } else if (ref_.Format == kOpenCodeRun) {
    mapOpenCodeLine(line);
  }
}

Value Mapper::Impl::contextRaw(int64_t line) const {
  Value o = Value::Object();
  o.Set("executor", Value::String(executor_));
  o.Set("format", Value::String(ref_.Format));
  o.Set("trajectory", Value::String(ref_.Rel));
  o.Set("line", Value::Int(line));
  const RunContext& c = ref_.Context;
  const std::pair<const char*, const std::string*> coords[] = {
      {"benchmark", &c.benchmark},
      {"subset", &c.subset},
      {"task_id", &c.task_id},
      {"label", &c.label},
      {"run_id", &c.run_id},
      {"trial", &c.trial},
      {"harness_fingerprint", &c.harness_fingerprint}};
  for (const auto& [key, value] : coords) {
    if (!value->empty()) o.Set(key, Value::String(*value));
  }
  if (c.attempt > 0) o.Set("attempt", Value::Int(c.attempt));
  return o;
}

mo::Event Mapper::Impl::base(int64_t line, int64_t ts_ms, std::string action, std::string category,
                             std::string severity, std::string fidelity,
                             std::string summary) const {
  mo::HarnessInfo h;
  h.name = "harness2";
  h.collection_method = "poll";
  mo::Event e = mo::NewEvent(std::move(action), std::move(category), std::move(severity), h, "",
                             std::move(summary), "local", std::nullopt, std::move(fidelity));
  const int64_t ms = ts_ms > 0 ? ts_ms : ref_.ModTimeUnixMS;
  if (ms > 0) {
    e.timestamp =
        mo::FormatTimestamp(sys::FromUnixMillis(ms));
  }
  e.session = mo::SessionInfo{session_id_, ""};
  e.raw.clear();
  e.raw["harness2"] = contextRaw(line);
  return e;
}

void Mapper::Impl::append(int64_t line, std::string_view part, mo::Event e) {
  std::string key = fmt::format("{}:{}:{}:{}", executor_, session_id_, line, part);
  e.event.id = harness2EventID(key);
  out_->push_back(MappedEvent{std::move(key), line, std::move(e)});
}

void Mapper::Impl::emitStarted(int64_t line, int64_t ts_ms, std::string fidelity) {
  if (started_ || !isNew(line)) return;
  mo::Event e = base(line, ts_ms, "session.started", "session", "info", std::move(fidelity),
                     "Harness² " + executor_ + " rollout started");
  append(line, "session.started", std::move(e));
}

void Mapper::Impl::emitText(int64_t line, int64_t ts_ms, std::string_view action,
                            std::string_view key, std::string_view raw_text) {
  const std::string text(sys::TrimSpace(raw_text));
  if (text.empty()) return;
  const bool reasoning = action == "agent.reasoning";
  mo::Event e = base(line, ts_ms, std::string(action), "session", "info", "observed",
                     reasoning ? "Harness² executor reasoning" : "Harness² executor message");
  e.gen_ai.emplace();
  mo::GenAIOutputInfo output;
  output.messages = Value::Array(
      {Obj({{"role", Value::String("assistant")},
            {"parts", Value::Array({Obj({{"type", Value::String(reasoning ? "reasoning" : "text")},
                                         {"content", Value::String(text)}})})}})});
  e.gen_ai->output = std::move(output);
  e.content = mo::RetainedContent(text, 2048);
  append(line, key, std::move(e));
}

void Mapper::Impl::emitError(int64_t line, int64_t ts_ms, std::string severity,
                             std::string_view type, std::string_view message) {
  mo::Event e = base(line, ts_ms, "session.error", "session", std::move(severity), "observed",
                     "Harness² executor error");
  e.error = mo::ErrorInfo{detail::firstNonEmpty({type, "session_error"})};
  const std::string_view trimmed = sys::TrimSpace(message);
  if (!trimmed.empty()) e.raw["error_message"] = Value::String(detail::truncate(trimmed, 2000));
  append(line, "error", std::move(e));
}

void Mapper::Impl::emitUsage(int64_t line, int64_t ts_ms,
                             const std::optional<mo::GenAIUsageInfo>& usage) {
  if (!usage) return;
  const mo::GenAIUsageInfo& u = *usage;
  if (!u.input_tokens && !u.output_tokens && !u.reasoning && !u.cache_read && !u.cache_creation &&
      !u.cost_usd) {
    return;
  }
  mo::Event e = base(line, ts_ms, "token.usage", "metric", "info", "observed",
                     "Harness² executor token usage");
  e.gen_ai.emplace();
  e.gen_ai->usage = u;
  append(line, "usage", std::move(e));
}

void Mapper::Impl::toolCall(mo::Event& e, const std::string& name, const std::string& call_id,
                            const Value* arguments, const Value* result) {
  mo::GenAIToolCallInfo& call = sessionsync::SetToolExecution(e, name, call_id);
  if (arguments != nullptr) call.arguments = *arguments;
  if (result != nullptr) call.result = *result;
}

Mapper::Mapper(const TrajectoryRef& ref, int64_t cursor_line, bool started, std::string session_id)
    : impl_(std::make_unique<Impl>(ref, cursor_line, started, std::move(session_id))) {}
Mapper::~Mapper() = default;
Mapper::Mapper(Mapper&&) noexcept = default;
Mapper& Mapper::operator=(Mapper&&) noexcept = default;

void Mapper::Consume(const Line& line, std::vector<MappedEvent>* out) {
  impl_->out_ = out;
  impl_->Consume(line);
  impl_->out_ = nullptr;
}

std::vector<MappedEvent> MapTrajectory(int64_t cursor_line, bool started, const Trajectory& t) {
  std::vector<MappedEvent> out;
  Mapper m(t.Ref, cursor_line, started, sessionIDOf(t));
  for (const Line& line : t.Lines) m.Consume(line, &out);
  return out;
}

}  // namespace wispen::harness2session
