#include "runtimes/dsh/store/mapping.h"

#include <fmt/core.h>

#include <cctype>
#include <chrono>

#include "lib/crypto/crypto.h"
#include "lib/sys/sys.h"
#include "pkg/morvellanobserve/capture/handoff_marker.h"
#include "pkg/morvellanobserve/sanitize/fit.h"
#include "runtimes/dsh/store/dshsession_detail.h"
#include "runtimes/dsh/store/mapper_impl.h"

namespace wispen::dshsession {

namespace mo = morvellanobserve;
using json::Value;

namespace {

// 4d736821-18a5-4e6f-990a-df8233521c0d: the namespace of this collector's
// ids. Changing it changes every id the collector ever wrote.
constexpr crypto::UuidBytes kNamespace = {0x4d, 0x73, 0x68, 0x21, 0x18, 0xa5, 0x4e, 0x6f,
                                          0x99, 0x0a, 0xdf, 0x82, 0x33, 0x52, 0x1c, 0x0d};

using detail::Blank;

std::string FirstNonBlank(std::initializer_list<std::string_view> values) {
  for (std::string_view v : values) {
    if (!Blank(v)) return std::string(v);
  }
  return "";
}

using detail::Lower;

Value Object(std::initializer_list<std::pair<const char*, Value>> members) {
  Value o = Value::Object();
  for (const auto& [k, v] : members) o.Set(k, v);
  return o;
}

std::string assistantModel(const Value* payload) {
  const Value* m = messageObject(payload);
  return FirstNonBlank(
      {firstString(objectMember(m, "source"), {"model"}), firstString(m, {"model"})});
}

struct AssistantPart {
  std::string kind;  // "text" or "reasoning"
  std::string text;
};

std::string normalizePartKind(std::string_view kind) {
  const std::string k = Lower(kind);
  return k == "thinking" || k == "reasoning" ? "reasoning" : "text";
}

std::vector<AssistantPart> assistantParts(const Value* payload) {
  const Value* m = messageObject(payload);
  std::vector<AssistantPart> parts;
  const Value* v = nullptr;
  if (m != nullptr && m->is_object()) {
    v = m->Find("content");
    if (v == nullptr) v = m->Find("parts");
  }
  if (v != nullptr && v->is_array()) {
    const Value empty = Value::Object();
    for (const Value& raw : v->items()) {
      const Value* item = raw.is_object() ? &raw : &empty;
      std::string kind = firstString(item, {"type"});
      if (kind.empty()) kind = "text";
      if (kind == "tool-call" || kind == "tool_call") continue;
      const Value* t = item->Find("text");
      if (t == nullptr) t = item->Find("content");
      std::string text = textValue(t);
      if (!text.empty()) parts.push_back({normalizePartKind(kind), std::move(text)});
    }
  } else if (std::string text = textValue(v); !text.empty()) {
    parts.push_back({"text", std::move(text)});
  }
  if (std::string r = firstString(m, {"reasoning", "reasoningText", "reasoning_content"});
      !r.empty()) {
    parts.insert(parts.begin(), AssistantPart{"reasoning", std::move(r)});
  }
  return parts;
}

// The counts of a usage object; nullopt when none is above 0.
std::optional<mo::GenAIUsageInfo> usageFrom(const Value* usage) {
  auto count = [&](std::initializer_list<std::string_view> keys) -> std::optional<int64_t> {
    if (usage == nullptr) return std::nullopt;
    for (std::string_view k : keys) {
      if (const Value* v = usage->Find(k)) {
        auto [n, ok] = int64Value(v);
        if (ok && n > 0) return n;
        return std::nullopt;
      }
    }
    return std::nullopt;
  };
  mo::GenAIUsageInfo u;
  bool any = false;
  if (auto n = count({"inputTokens", "input_tokens", "promptTokens"})) {
    u.input_tokens = n;
    any = true;
  }
  if (auto n = count({"outputTokens", "output_tokens", "completionTokens"})) {
    u.output_tokens = n;
    any = true;
  }
  if (auto n = count({"cacheReadTokens", "cache_read_tokens"})) {
    u.cache_read = mo::GenAIUsageCacheReadInfo{n};
    any = true;
  }
  if (auto n = count({"cacheWriteTokens", "cache_write_tokens"})) {
    mo::GenAIUsageCacheCreationInfo cc;
    cc.input_tokens = n;
    u.cache_creation = cc;
    any = true;
  }
  if (auto n = count({"reasoningTokens", "reasoning_tokens"})) {
    u.reasoning = mo::GenAIUsageReasoningInfo{n};
    any = true;
  }
  if (!any) return std::nullopt;
  return u;
}

const Value* NonEmptyObject(const Value* v) {
  return v != nullptr && v->is_object() && v->size() > 0 ? v : nullptr;
}

}  // namespace

// ---- Context ----

Mapper::Impl::Impl(const SessionRef& ref, int64_t cursor_line, bool started, int64_t seed_cut)
    : ref_(ref), cursor_(cursor_line), started_(started), seed_cut_(seed_cut) {
  if (ref_.Meta) {
    meta_ = *ref_.Meta;
  } else {
    meta_.ID = ref_.ID;
  }
  last_time_ = ref_.ModTimeUnixMS;
}

void Mapper::Impl::ConsumeContext(const Record& rec) {
  const Value* d = &rec.Data;
  if (rec.TimeMS > 0) last_time_ = rec.TimeMS;
  if (rec.Kind == "session") {
    if (auto v = firstString(d, {"id", "sessionId", "session_id"}); !v.empty()) meta_.ID = v;
    if (auto v = firstString(d, {"cwd", "workingDirectory", "working_directory"}); !v.empty()) {
      meta_.CWD = v;
    }
    if (auto v = firstString(d, {"parentSession", "parent_session", "parentSessionId"});
        !v.empty()) {
      meta_.ParentSessionID = v;
    }
  } else if (rec.Kind == "request/header") {
    if (auto m = requestHeaderModel(d); !m.empty()) {
      model_ = m;
      meta_.Model = m;
    }
  } else if (rec.Kind == "assistant/message") {
    if (auto m = assistantModel(d); !m.empty()) model_ = m;
  } else if (rec.Kind == "tool/call" || rec.Kind == "tool/ptc-dispatch-start" ||
             rec.Kind == "tool/code-dispatch-start") {
    ToolCall c = parseToolCall(rec);
    if (!c.ID.empty()) calls_[c.ID] = std::move(c);
  }
}

void Mapper::Impl::Consume(const Record& rec, std::vector<MappedEvent>* out) {
  rec_ = &rec;
  rec_line_.reset();
  out_ = out;
  ConsumeContext(rec);
  if (rec.Line > cursor_ && (rec.Line > seed_cut_ || rec.Kind == "session") &&
      !rec.SurfaceReplace) {
    const std::string& k = rec.Kind;
    if (k == "session") {
      if (!started_) EmitSessionStarted();
    } else if (k == "user/message") {
      EmitPrompt();
    } else if (k == "assistant/message") {
      EmitAssistant();
    } else if (k == "compaction/summary") {
      EmitUsage(&rec.Data, "DeepSeek compaction token usage",
                FirstNonBlank({firstString(&rec.Data, {"model"}), model_, meta_.Model}),
                "compaction_summary");
    } else if (k == "turn/end") {
      EmitTurnEnd();
    } else if (k == "tool/call" || k == "tool/ptc-dispatch-start" ||
               k == "tool/code-dispatch-start") {
      EmitToolCall();
    } else if (k == "tool/result" || k == "tool/ptc-dispatch" || k == "tool/code-dispatch") {
      EmitToolResult();
    }
  }
  rec_ = nullptr;
  rec_line_.reset();
  out_ = nullptr;
}

// ---- Builders ----

std::string Mapper::Impl::SessionID() const { return FirstNonBlank({meta_.ID, ref_.ID}); }

mo::Event Mapper::Impl::Base(std::string action, std::string category, std::string severity,
                             std::string message) const {
  mo::HarnessInfo h;
  h.name = "deepseek_harness";
  h.collection_method = "poll";
  mo::Event e = mo::NewEvent(std::move(action), std::move(category), std::move(severity), h, "",
                             std::move(message), "local", std::nullopt, "observed");
  const int64_t ms = rec_->TimeMS > 0 ? rec_->TimeMS
                     : last_time_ > 0 ? last_time_
                                      : ref_.ModTimeUnixMS;
  if (ms > 0) {
    e.timestamp = mo::FormatTimestamp(sys::FromUnixMillis(ms));
  }
  e.session = mo::SessionInfo{SessionID(), meta_.CWD};
  if (auto m = FirstNonBlank({model_, meta_.Model}); !m.empty()) e.model = m;
  return e;
}

void Mapper::Impl::Append(mo::Event e, std::string_view part) {
  std::string key = fmt::format("{}:{}:{}:{}", ref_.Path, SessionID(), rec_->Line, part);
  e.event.id = dshEventID(key);
  if (!meta_.ParentSessionID.empty()) {
    Value& dsh = e.raw["dsh"];
    if (!dsh.is_object()) dsh = Value::Object();
    dsh.Set("parent_session", Value::String(meta_.ParentSessionID));
  }
  out_->push_back(MappedEvent{rec_->Line, std::move(key), std::move(e)});
}

Value Mapper::Impl::RawDsh(std::vector<std::pair<std::string, Value>> extra) const {
  Value o = Value::Object();
  if (!rec_->Raw.empty()) {
    if (!rec_line_) {
      auto parsed = json::Parse(rec_->Raw);
      rec_line_ = parsed && parsed->is_object() ? std::move(*parsed) : Value();
    }
    if (rec_line_->is_object()) o.Set("record", *rec_line_);
  }
  if (!meta_.ParentSessionID.empty()) {
    o.Set("parent_session", Value::String(meta_.ParentSessionID));
  }
  for (auto& [k, v] : extra) o.Set(std::move(k), std::move(v));
  return o;
}

void Mapper::Impl::SetRaw(mo::Event& e, std::vector<std::pair<std::string, Value>> extra) const {
  e.raw.clear();
  e.raw["dsh"] = RawDsh(std::move(extra));
}

// ---- Events ----

void Mapper::Impl::EmitSessionStarted() {
  mo::Event e = Base("session.started", "session", "info", "DeepSeek Harness session started");
  SetRaw(e, {{"source_path", Value::String(ref_.Path)}});
  Append(std::move(e), "session.started");
}

void Mapper::Impl::EmitPrompt() {
  const Value* d = &rec_->Data;
  if (!userMessageFromPerson(d)) return;
  const std::string text = userMessageText(d);
  if (text.empty()) return;
  mo::Event e = Base("prompt.submitted", "prompt", "info", "DeepSeek prompt submitted");
  e.prompt = mo::PromptInfo{"", text};
  e.content = mo::RetainedContent(text, 4096);
  if (!e.gen_ai) e.gen_ai.emplace();
  e.gen_ai->input = mo::GenAIInputInfo{Value::Array({Object(
      {{"role", Value::String("user")},
       {"parts", Value::Array({Object({{"type", Value::String("text")},
                                       {"content", Value::String(text)}})})}})})};
  SetRaw(e);
  Append(std::move(e), "prompt.submitted");
  if (auto marker = mo::ParseHandoffMarker(text)) {
    mo::Event h = Base("session.handoff", "session", "info",
                       "Session continued from a " + marker->harness + " session");
    h.handoff = mo::HandoffInfo{marker->harness, marker->session_id};
    Append(std::move(h), "prompt.submitted.handoff");
  }
}

void Mapper::Impl::EmitAssistant() {
  const Value* d = &rec_->Data;
  const std::string model = FirstNonBlank({assistantModel(d), model_, meta_.Model});
  const std::vector<AssistantPart> parts = assistantParts(d);
  for (size_t i = 0; i < parts.size(); ++i) {
    const AssistantPart& p = parts[i];
    const bool reasoning = p.kind == "reasoning";
    mo::Event e = reasoning
                      ? Base("agent.reasoning", "agent", "info", "DeepSeek assistant reasoning")
                      : Base("agent.message", "agent", "info", "DeepSeek assistant message");
    if (!model.empty()) e.model = model;
    Value msg =
        reasoning
            ? Object({{"role", Value::String("assistant")},
                      {"content", Value::Array({Object({{"type", Value::String("reasoning")},
                                                        {"text", Value::String(p.text)}})})}})
            : Object({{"role", Value::String("assistant")},
                      {"parts", Value::Array({Object({{"type", Value::String("text")},
                                                      {"content", Value::String(p.text)}})})}});
    if (!e.gen_ai) e.gen_ai.emplace();
    e.gen_ai->output = mo::GenAIOutputInfo{Value::Array({std::move(msg)}), ""};
    e.content = mo::RetainedContent(p.text, 2048);
    SetRaw(e);
    Append(std::move(e), fmt::format("assistant.{}.{}", reasoning ? "reasoning" : "text", i));
  }
  const Value* m = messageObject(d);
  const Value* usage = NonEmptyObject(objectMember(objectMember(m, "usage"), "usage"));
  if (usage == nullptr) usage = NonEmptyObject(objectMember(m, "usage"));
  if (usage == nullptr) usage = NonEmptyObject(objectMember(d, "usage"));
  EmitUsage(usage, "DeepSeek token usage", model, "assistant_message");
}

void Mapper::Impl::EmitUsage(const Value* usage_source, std::string message, std::string model,
                             std::string_view token_source) {
  const Value* usage = usage_source;
  if (rec_->Kind == "compaction/summary") {
    const Value* m = messageObject(usage_source);
    usage = NonEmptyObject(objectMember(objectMember(m, "usage"), "usage"));
    if (usage == nullptr) usage = NonEmptyObject(objectMember(m, "usage"));
    if (usage == nullptr) usage = NonEmptyObject(objectMember(usage_source, "usage"));
  }
  auto u = usageFrom(usage);
  if (!u) return;
  mo::Event e = Base("token.usage", "metric", "info", std::move(message));
  if (!model.empty()) e.model = model;
  if (!e.gen_ai) e.gen_ai.emplace();
  e.gen_ai->usage = std::move(*u);
  SetRaw(e, {{"token_source", Value::String(std::string(token_source))}});
  Append(std::move(e), "usage");
}

void Mapper::Impl::EmitTurnEnd() {
  const Value* reason = objectMember(&rec_->Data, "reason");
  const std::string kind = FirstNonBlank({firstString(reason, {"kind"}), firstString(reason, {"type"})});
  if (kind != "error" && kind != "interrupted") return;
  mo::Event e = Base("agent.error", "session", "high", "DeepSeek turn ended with error");
  e.error = mo::ErrorInfo{kind};
  SetRaw(e);
  Append(std::move(e), "turn.end." + kind);
}

// ---- Public ----

Mapper::Mapper(const SessionRef& ref, int64_t cursor_line, bool started, int64_t seed_cut)
    : impl_(std::make_unique<Impl>(ref, cursor_line, started, seed_cut)) {}
Mapper::~Mapper() = default;
Mapper::Mapper(Mapper&&) noexcept = default;
Mapper& Mapper::operator=(Mapper&&) noexcept = default;

void Mapper::Consume(const Record& rec, std::vector<MappedEvent>* out) { impl_->Consume(rec, out); }

bool IsInheritedSeed(const Record& rec) {
  return rec.Kind == "session/end-seed" && boolValue(rec.Data.Find("inherited"));
}

int64_t InheritedSeedCut(const std::vector<Record>& records) {
  int64_t cut = 0;
  for (const Record& r : records) {
    if (IsInheritedSeed(r)) cut = r.Line;
  }
  return cut;
}

std::vector<MappedEvent> MapSession(const std::vector<Record>& records, int64_t cursor_line,
                                    bool started, const SessionRef& ref) {
  Mapper m(ref, cursor_line, started, InheritedSeedCut(records));
  std::vector<MappedEvent> out;
  for (const Record& r : records) m.Consume(r, &out);
  return out;
}

std::string dshEventID(std::string_view key) {
  return crypto::FormatUuid(crypto::Uuid5(kNamespace, key));
}

}  // namespace wispen::dshsession
