#include "runtimes/pi/store/mapping.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>

#include "internal/sessionsync/fields.h"
#include "internal/sessionsync/mapper_front.h"
#include "internal/sessionsync/store_event.h"
#include "lib/crypto/crypto.h"
#include "lib/json/writer.h"
#include "lib/sys/sys.h"
#include "pkg/morvellanobserve/capture/handoff_marker.h"
#include "pkg/morvellanobserve/sanitize/fit.h"
#include "runtimes/pi/store/mapper_impl.h"

namespace wispen::pisession {

namespace mo = morvellanobserve;
using json::Value;

namespace {

// 30a5e55d-8e20-4924-9f81-15b7592a4f0d: the namespace of this collector's
// ids. Changing it changes every id the collector ever wrote.
constexpr crypto::UuidBytes kNamespace = {0x30, 0xa5, 0xe5, 0x5d, 0x8e, 0x20, 0x49, 0x24,
                                          0x9f, 0x81, 0x15, 0xb7, 0x59, 0x2a, 0x4f, 0x0d};

// The usage record of a "usage" object; nullopt when it sets nothing.
std::optional<mo::GenAIUsageInfo> piUsage(const Value* usage) {
  if (usage == nullptr || !usage->is_object() || usage->size() == 0) return std::nullopt;
  auto count = [&](std::string_view key) -> std::optional<int64_t> {
    const Value* v = usage->Find(key);
    if (v == nullptr || !v->is_number()) return std::nullopt;
    auto d = v->AsDouble();
    if (!d || *d < 0 || !std::isfinite(*d)) return std::nullopt;
    return static_cast<int64_t>(std::trunc(std::min(*d, 9.2e18)));
  };
  mo::GenAIUsageInfo u;
  bool any = false;
  if (auto n = count("input")) {
    u.input_tokens = n;
    any = true;
  }
  if (auto n = count("output")) {
    u.output_tokens = n;
    any = true;
  }
  if (auto n = count("cacheRead")) {
    u.cache_read = mo::GenAIUsageCacheReadInfo{n};
    any = true;
  }
  if (auto n = count("cacheWrite")) {
    mo::GenAIUsageCacheCreationInfo cc;
    cc.input_tokens = n;
    if (auto h = count("cacheWrite1h")) cc.ephemeral_1h_input_tokens = std::min(*h, *n);
    u.cache_creation = cc;
    any = true;
  }
  if (auto n = count("reasoning")) {
    u.reasoning = mo::GenAIUsageReasoningInfo{n};
    any = true;
  }
  if (const Value* cost = object(usage, "cost"); cost != nullptr && cost->size() > 0) {
    if (const Value* total = cost->Find("total"); total != nullptr && total->is_number()) {
      if (auto d = total->AsDouble()) {
        u.cost_usd = *d;
        any = true;
      }
    }
  }
  if (!any) return std::nullopt;
  return u;
}

}  // namespace

// ---- Field readers ----

std::string text(const Value* obj, std::string_view key) {
  return sessionsync::TrimmedText(obj, key);
}

std::string firstText(const Value* obj, std::initializer_list<std::string_view> keys) {
  return sessionsync::FirstTrimmedText(obj, keys);
}

const Value* object(const Value* obj, std::string_view key) {
  static const Value* empty = new Value(Value::Object());
  const Value* v = obj != nullptr && obj->is_object() ? obj->Find(key) : nullptr;
  return v != nullptr && v->is_object() ? v : empty;
}

const Value* firstPresent(const Value* obj, std::initializer_list<std::string_view> keys) {
  if (obj == nullptr || !obj->is_object()) return nullptr;
  for (std::string_view k : keys) {
    const Value* v = obj->Find(k);
    if (v != nullptr && !v->is_null()) return v;
  }
  return nullptr;
}

std::vector<std::string> texts(const Value* v) {
  return sessionsync::ContentTexts(v, {"text", "content", "output"});
}

std::string extractTextContent(const Value* v) {
  if (v == nullptr) return "";
  const std::vector<std::string> parts = texts(v);
  if (!parts.empty()) return fmt::format("{}", fmt::join(parts, "\n"));
  if (v->is_null()) return "";
  return json::Encode(*v, json::WriteOptions{.indent = true});
}

std::string lower(std::string_view s) { return sessionsync::LowerTrimmed(s); }

bool isToolCallType(std::string_view type) {
  return type == "tool_call" || type == "tool_use" || type == "function_call" ||
         type == "toolcall";
}

bool isToolResultType(std::string_view type) {
  return type == "tool_result" || type == "tool_output" || type == "function_call_output" ||
         type == "toolresult";
}

// ---- Context ----

Mapper::Impl::Impl(const SessionRef& ref, int64_t after_line, bool started,
                   runtimes::catalog::Runtime runtime)
    : ref_(ref),
      after_line_(after_line),
      started_(started),
      harness_(runtimes::catalog::Describe(runtime).harness),
      display_name_(runtimes::catalog::Describe(runtime).display_name) {
  const Value* h = ref_.Header ? &*ref_.Header : nullptr;
  model_ = firstText(h, {"model", "modelId"});
  session_id_ = text(h, "id");
  if (session_id_.empty()) session_id_ = ref_.ID;
  cwd_ = text(h, "cwd");
  const Value* git = object(h, "git");
  repo_url_ = text(git, "repoUrl");
  branch_ = text(git, "branch");
}

TimePoint Mapper::Impl::RefTime() const {
  return sessionsync::TimeFromModMillis(ref_.ModTimeMS);
}

TimePoint Mapper::Impl::timestampValue(const Value* v) const {
  if (v == nullptr) return sys::Now();
  if (v->is_number()) {
    auto d = v->AsDouble();
    return d ? sessionsync::TimeFromNumber(*d) : sys::Now();
  }
  if (v->is_string()) {
    const std::string_view t = sys::TrimSpace(v->text());
    double d = 0;
    auto r = std::from_chars(t.data(), t.data() + t.size(), d);
    if (!t.empty() && r.ec == std::errc() && r.ptr == t.data() + t.size()) {
      return sessionsync::TimeFromNumber(d);
    }
    if (auto tp = sys::ParseRFC3339(t)) return *tp;
    if (auto parsed = mo::ParseTimestamp(t)) return parsed->ToTimePoint();
  }
  return sys::Now();
}

void Mapper::Impl::Start() {
  if (started_) return;
  const Value* h = ref_.Header ? &*ref_.Header : nullptr;
  const Value* ts = firstPresent(h, {"timestamp"});
  mo::Event e = Base(ts != nullptr ? timestampValue(ts) : RefTime(), "session.started", "session",
                     "info", "session started");
  RawPi(e, {}, true);
  Append(0, "session.started", std::move(e));
}

void Mapper::Impl::Consume(const Entry& entry) {
  const Value& rec = entry.Data;
  if (!rec.is_object()) return;
  const int64_t line = entry.Line;
  const bool fresh = line > after_line_;
  const std::string type = lower(text(&rec, "type"));
  const Value* ts = firstPresent(&rec, {"timestamp"});
  const TimePoint time = ts != nullptr ? timestampValue(ts) : RefTime();
  if (type == "session") {
    if (auto v = text(&rec, "id"); !v.empty()) session_id_ = v;
    if (auto v = text(&rec, "cwd"); !v.empty()) cwd_ = v;
  } else if (type == "model_change") {
    const std::string m = firstText(&rec, {"modelId", "model"});
    if (!m.empty()) {
      model_ = m;
      if (fresh) {
        mo::Event e = Base(time, "session.context", "session", "info", "model changed");
        RawPi(e, {{"change", Value::String("model_change")}, {"model_id", Value::String(m)}});
        Append(line, "model_change", std::move(e));
      }
    }
  } else if (type == "compaction") {
    if (fresh) {
      mo::Event e =
          Base(time, "session.compacting", "session", "info", "compacted session history");
      std::vector<std::pair<std::string, Value>> members = {
          {"source_event_type", Value::String("compaction")}};
      for (std::string_view k : {"summary", "firstKeptEntryId", "tokensBefore", "details", "fromHook"}) {
        if (const Value* v = rec.Find(k)) members.emplace_back(std::string(k), *v);
      }
      RawPi(e, std::move(members));
      Append(line, "compaction", std::move(e));
    }
  } else if (type == "custom") {
    consumeCustom(line, rec, time, fresh);
  } else if (type == "message") {
    if (const Value* msg = rec.Find("message"); msg != nullptr && msg->is_object()) {
      ConsumeMessage(*msg, line, time, fresh);
    }
  } else if (isToolCallType(type)) {
    ToolCallState call = toolCallFrom(line, 0, rec, time);
    tool_calls_[call.ID] = call;
    if (fresh) EmitToolCall(line, "tool_call", call, time);
  } else if (isToolResultType(type)) {
    if (fresh) {
      std::string id = firstText(&rec, {"toolCallId", "callId", "id"});
      if (id.empty()) id = fmt::format("line-{}", line);
      emitToolResult(line, time, id, rec, "tool_result");
    }
  } else if (type == "error") {
    if (fresh) EmitError(rec, line, time);
  }
}

void Mapper::Impl::ConsumeMessage(const Value& msg, int64_t line, TimePoint record_time,
                                  bool fresh) {
  const std::string role = lower(text(&msg, "role"));
  const Value* ts = firstPresent(&msg, {"timestamp"});
  const TimePoint time = ts != nullptr ? timestampValue(ts) : record_time;
  if (role == "user") {
    if (!fresh) return;
    const std::vector<std::string> prompts = texts(msg.Find("content"));
    for (size_t i = 0; i < prompts.size(); ++i) {
      const std::string& t = prompts[i];
      mo::Event e = Base(time, "prompt.submitted", "prompt", "info", "prompt submitted");
      e.prompt = mo::PromptInfo{"", t};
      e.content = mo::RetainedContent(t, 4096);
      if (!e.gen_ai) e.gen_ai.emplace();
      e.gen_ai->input = mo::GenAIInputInfo{sessionsync::OnePartMessages("user", "text", t)};
      Append(line, fmt::format("user.{}", i), std::move(e));
      if (auto marker = mo::ParseHandoffMarker(t)) {
        mo::Event h = Base(time, "session.handoff", "session", "info", "");
        h.message = "Session continued from a " + marker->harness + " session";
        h.handoff = mo::HandoffInfo{marker->harness, marker->session_id};
        Append(line, fmt::format("user.{}.handoff", i), std::move(h));
      }
    }
  } else if (role == "assistant") {
    ConsumeAssistant(msg, line, time, fresh);
  } else if (role == "tool" || role == "toolresult" || role == "tool_result") {
    if (!fresh) return;
    std::string id = firstText(&msg, {"toolCallId", "callId"});
    if (id.empty()) id = fmt::format("line-{}", line);
    emitToolResult(line, time, id, msg, "tool_result");
  } else if (role == "bashexecution") {
    if (fresh) emitBashExecution(line, time, msg);
  } else if (role == "error") {
    if (fresh) EmitError(msg, line, time);
  }
}

void Mapper::Impl::ConsumeAssistant(const Value& msg, int64_t line, TimePoint time, bool fresh) {
  if (auto m = firstText(&msg, {"model", "modelId"}); !m.empty()) model_ = m;
  const size_t mark = out_->size();
  if (const Value* content = msg.Find("content"); content != nullptr && content->is_array()) {
    for (size_t j = 0; j < content->items().size(); ++j) {
      const Value& part = content->items()[j];
      if (!part.is_object()) continue;
      const std::string type = lower(text(&part, "type"));
      if (type == "thinking") {
        const std::string t = firstText(&part, {"thinking", "text", "content"});
        if (t.empty() || !fresh) continue;
        mo::Event e = Base(time, "agent.reasoning", "reasoning", "info", "reasoning");
        e.content = mo::RetainedContent(t, 4096);
        if (!e.gen_ai) e.gen_ai.emplace();
        e.gen_ai->output =
            mo::GenAIOutputInfo{sessionsync::OnePartMessages("assistant", "reasoning", t), ""};
        Append(line, fmt::format("assistant.{}.thinking", j), std::move(e));
      } else if (type == "text") {
        const std::string t = firstText(&part, {"text", "content"});
        if (t.empty() || !fresh) continue;
        mo::Event e = Base(time, "agent.message", "session", "info", "agent message");
        e.content = mo::RetainedContent(t, 2048);
        if (!e.gen_ai) e.gen_ai.emplace();
        e.gen_ai->output =
            mo::GenAIOutputInfo{sessionsync::OnePartMessages("assistant", "text", t), ""};
        Append(line, fmt::format("assistant.{}.text", j), std::move(e));
      } else if (isToolCallType(type)) {
        ToolCallState call = toolCallFrom(line, static_cast<int64_t>(j), part, time);
        tool_calls_[call.ID] = call;
        if (fresh) EmitToolCall(line, fmt::format("assistant.{}.tool_call", j), call, time);
      } else if (isToolResultType(type)) {
        if (!fresh) continue;
        std::string id = firstText(&part, {"callId", "toolCallId", "id"});
        if (id.empty()) id = fmt::format("line-{}-call-{}", line, j);
        // Each result part keeps its own id: the key carries its number.
        emitToolResult(line, time, id, part, fmt::format("assistant.{}.tool_result", j));
      }
    }
  }
  if (!fresh) return;
  auto usage = piUsage(object(&msg, "usage"));
  if (!usage) return;
  for (size_t i = out_->size(); i > mark; --i) {
    mo::Event& e = (*out_)[i - 1].Event;
    const std::string& a = e.event.action;
    if (a == "agent.message" || a == "agent.reasoning" || a == "tool.invoked" || a == "agent.error") {
      if (!e.gen_ai) e.gen_ai.emplace();
      e.gen_ai->usage = std::move(*usage);
      return;
    }
  }
  mo::Event e = Base(time, "token.usage", "metric", "info", "token usage");
  if (!e.gen_ai) e.gen_ai.emplace();
  e.gen_ai->usage = std::move(*usage);
  Append(line, "usage", std::move(e));
}

void Mapper::Impl::EmitError(const Value& obj, int64_t line, TimePoint time) {
  std::string msg = firstText(&obj, {"errorMessage", "message"});
  if (msg.empty()) {
    const auto parts = texts(obj.Find("content"));
    msg = fmt::format("{}", fmt::join(parts, "\n"));
  }
  if (msg.empty()) msg = "Unknown error";
  mo::Event e = Base(time, "agent.error", "session", "high", "error");
  e.error = mo::ErrorInfo{"runtime_error"};
  e.content = mo::RetainedContent(msg, 4096);
  RawPi(e, {{"error_message", Value::String(msg)}});
  Append(line, "error", std::move(e));
}

// ---- Builders ----

mo::Event Mapper::Impl::Base(TimePoint time, std::string action, std::string category,
                             std::string severity, std::string message) const {
  return sessionsync::StoreEvent({.harness = harness_,
                                  .session_id = session_id_,
                                  .cwd = cwd_,
                                  .model = model_,
                                  .repository = repo_url_,
                                  .branch = branch_},
                                 time, std::move(action), std::move(category), std::move(severity),
                                 fmt::format("{} {}", display_name_, message));
}

void Mapper::Impl::Append(int64_t line, std::string_view part, mo::Event e) {
  std::string key = fmt::format("{}:{}:{}:{}", session_id_, ref_.Path, line, part);
  e.event.id = piEventID(key);
  out_->push_back(MappedEvent{line, std::move(key), std::move(e)});
}

void Mapper::Impl::RawPi(mo::Event& e, std::vector<std::pair<std::string, Value>> members,
                         bool always_path) const {
  Value o = Value::Object();
  for (auto& [k, v] : members) o.Set(std::move(k), std::move(v));
  if (always_path || !ref_.Path.empty()) o.Set("source_path", Value::String(ref_.Path));
  e.raw["pi"] = std::move(o);
}

// ---- Public ----

Mapper::Mapper(const SessionRef& ref, int64_t after_line, bool started,
               runtimes::catalog::Runtime runtime)
    : impl_(std::make_unique<Impl>(ref, after_line, started, runtime)) {}
Mapper::~Mapper() = default;
Mapper::Mapper(Mapper&&) noexcept = default;
Mapper& Mapper::operator=(Mapper&&) noexcept = default;

void Mapper::Start(std::vector<MappedEvent>* out) { sessionsync::StartInto(*impl_, out); }
void Mapper::Consume(const Entry& entry, std::vector<MappedEvent>* out) {
  sessionsync::ConsumeInto(*impl_, entry, out);
}

std::vector<MappedEvent> MapSession(const SessionRef& ref, const std::vector<Entry>& entries,
                                    int64_t after_line, bool started,
                                    runtimes::catalog::Runtime runtime) {
  Mapper m(ref, after_line, started, runtime);
  return sessionsync::MapEntries<MappedEvent>(m, entries);
}

std::string piEventID(std::string_view key) {
  return crypto::FormatUuid(crypto::Uuid5(kNamespace, key));
}

}  // namespace wispen::pisession
