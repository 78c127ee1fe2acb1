#include "runtimes/prime/store/mapping.h"

#include <fmt/core.h>

#include <cctype>
#include <cmath>

#include "internal/sessionsync/fields.h"
#include "internal/sessionsync/mapper_front.h"
#include "internal/sessionsync/store_event.h"
#include "lib/crypto/crypto.h"
#include "lib/sys/sys.h"
#include "pkg/morvellanobserve/capture/handoff_marker.h"
#include "pkg/morvellanobserve/sanitize/fit.h"
#include "runtimes/prime/store/mapper_impl.h"

namespace wispen::primesession {

namespace mo = morvellanobserve;
using json::Value;

namespace {

// 8f893712-bb46-46ce-b5e2-1796ed3cab11: the namespace of this collector's
// ids, used by no other producer. Changing it changes every id the
// collector ever wrote.
constexpr crypto::UuidBytes kNamespace = {0x8f, 0x89, 0x37, 0x12, 0xbb, 0x46, 0x46, 0xce,
                                          0xb5, 0xe2, 0x17, 0x96, 0xed, 0x3c, 0xab, 0x11};

}  // namespace

// ---- Field readers ----

std::vector<std::string> texts(const Value* v) { return sessionsync::ContentTexts(v, {"text"}); }

std::string joined(const std::vector<std::string>& parts) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i) out += "\n";
    out += parts[i];
  }
  return out;
}

// ---- Context ----

Mapper::Impl::Impl(const SessionRef& ref, int64_t after_line, bool started,
                   std::string parent_session)
    : ref_(ref),
      after_line_(after_line),
      started_(started),
      parent_session_(std::move(parent_session)) {
  const Value* h = ref_.Header ? &*ref_.Header : nullptr;
  session_id_ = sessionsync::TrimmedText(h, "id");
  if (session_id_.empty() && !sys::TrimSpace(ref_.ID).empty()) session_id_ = ref_.ID;
  cwd_ = sessionsync::TrimmedText(h, "cwd");
  model_ = sessionsync::TrimmedText(h, "model");
  if (const Value* git = sessionsync::ObjectMember(h, "git")) {
    repo_url_ = sessionsync::TrimmedText(git, "repoUrl");
    branch_ = sessionsync::TrimmedText(git, "branch");
  }
}

TimePoint Mapper::Impl::RefTime() const {
  return sessionsync::TimeFromModMillis(ref_.ModTimeMS);
}

TimePoint Mapper::Impl::Resolve(const Value* v, TimePoint fallback) const {
  if (v == nullptr || v->is_null()) return fallback;
  if (v->is_number()) {
    auto d = v->AsDouble();
    return d ? sessionsync::TimeFromNumber(*d) : sys::Now();
  }
  if (v->is_string()) {
    if (auto tp = sys::ParseRFC3339(v->text())) return *tp;
  }
  return sys::Now();
}

void Mapper::Impl::Start() {
  if (started_) return;
  const Value* h = ref_.Header ? &*ref_.Header : nullptr;
  const TimePoint time = Resolve(h != nullptr ? h->Find("timestamp") : nullptr, RefTime());
  mo::Event e = Base(time, "session.started", "session", "info", "Prime Agent session started");
  Value o = Value::Object();
  o.Set("source_path", Value::String(ref_.Path));
  o.Set("source_kind", Value::String(ref_.Kind));
  std::string parent = sessionsync::TrimmedText(h, "parentSession");
  if (!parent_session_.empty()) parent = parent_session_;
  if (!parent.empty()) o.Set("parent_session", Value::String(parent));
  e.raw["prime"] = std::move(o);
  Append(0, "session.started", std::move(e));
}

void Mapper::Impl::Consume(const Entry& entry) {
  const Value& rec = entry.Data;
  if (!rec.is_object()) return;
  const int64_t line = entry.Line;
  const bool fresh = line > after_line_;
  const std::string type = sessionsync::LowerTrimmed(sessionsync::TrimmedText(&rec, "type"));
  const TimePoint time = Resolve(rec.Find("timestamp"), RefTime());
  if (type == "session") {
    if (auto v = sessionsync::TrimmedText(&rec, "id"); !v.empty()) session_id_ = v;
    if (auto v = sessionsync::TrimmedText(&rec, "cwd"); !v.empty()) cwd_ = v;
  } else if (type == "message") {
    if (const Value* msg = sessionsync::ObjectMember(&rec, "message"))
      ConsumeMessage(*msg, line, time, fresh);
  } else if (type == "model_change") {
    const std::string m = sessionsync::TrimmedText(&rec, "modelId");
    if (m.empty()) return;
    model_ = m;
    if (!fresh) return;
    mo::Event e = Base(time, "session.context", "session", "info", "Prime Agent model changed");
    RawPrime(e, {{"change", Value::String("model_change")}, {"model_id", Value::String(m)}});
    Append(line, "model_change", std::move(e));
  } else if (type == "compaction") {
    if (!fresh) return;
    mo::Event e = Base(time, "session.compacting", "session", "info",
                       "Prime Agent compacted session history");
    std::vector<std::pair<std::string, Value>> members = {
        {"source_event_type", Value::String("compaction")}};
    for (std::string_view k :
         {"summary", "firstKeptEntryId", "tokensBefore", "details", "fromHook"}) {
      if (const Value* v = rec.Find(k)) members.emplace_back(std::string(k), *v);
    }
    RawPrime(e, std::move(members));
    Append(line, "compaction", std::move(e));
  } else if (type == "custom") {
    if (!fresh || sessionsync::TrimmedText(&rec, "customType") != "prime-agent.refinement") return;
    mo::Event e =
        Base(time, "session.context", "session", "info", "Prime Agent refinement state updated");
    const Value* data = rec.Find("data");
    RawPrime(e, {{"custom_type", Value::String("prime-agent.refinement")},
                 {"data", data != nullptr ? *data : Value()}});
    Append(line, "refinement", std::move(e));
  } else if (type == "custom_message") {
    if (!fresh) return;
    mo::Event e = Base(time, "agent.message", "session", "info", "Prime Agent custom message");
    RawPrime(e, {{"custom_message", rec}});
    Append(line, "custom_message", std::move(e));
  }
}

void Mapper::Impl::ConsumeMessage(const Value& msg, int64_t line, TimePoint record_time,
                                  bool fresh) {
  const std::string role = sessionsync::LowerTrimmed(sessionsync::TrimmedText(&msg, "role"));
  const TimePoint time = Resolve(msg.Find("timestamp"), record_time);
  if (role == "assistant") {
    ConsumeAssistant(msg, line, time, fresh);
    return;
  }
  if (!fresh) return;
  if (role == "user") {
    const std::vector<std::string> prompts = texts(msg.Find("content"));
    for (size_t j = 0; j < prompts.size(); ++j) {
      const std::string& t = prompts[j];
      mo::Event e =
          Base(time, "prompt.submitted", "prompt", "info", "Prime Agent prompt submitted");
      e.prompt = mo::PromptInfo{"", t};
      e.content = mo::RetainedContent(t, 4096);
      e.gen_ai.emplace().input =
          mo::GenAIInputInfo{sessionsync::OnePartMessages("user", "text", t)};
      Append(line, fmt::format("user.{}", j), std::move(e));
      if (auto marker = mo::ParseHandoffMarker(t)) {
        mo::Event h = Base(time, "session.handoff", "session", "info",
                           "Session continued from a " + marker->harness + " session");
        h.handoff = mo::HandoffInfo{marker->harness, marker->session_id};
        Append(line, fmt::format("user.{}.handoff", j), std::move(h));
      }
    }
  } else if (role == "error") {
    std::string err = sessionsync::TrimmedText(&msg, "errorMessage");
    if (err.empty()) err = joined(texts(msg.Find("content")));
    if (sys::TrimSpace(err).empty()) err = "Unknown error";
    mo::Event e = Base(time, "agent.error", "session", "high", "Prime Agent error");
    e.error = mo::ErrorInfo{"runtime_error"};
    e.content = mo::RetainedContent(err, 4096);
    RawPrime(e, {{"error_message", Value::String(err)}});
    Append(line, "error", std::move(e));
  } else if (role == "tool" || role == "toolresult" || role == "tool_result") {
    std::string id = sessionsync::FirstTrimmedText(&msg, {"toolCallId", "callId"});
    if (id.empty()) id = fmt::format("line-{}", line);
    emitToolResult(line, time, id, msg);
  }
}

void Mapper::Impl::ConsumeAssistant(const Value& msg, int64_t line, TimePoint time, bool fresh) {
  if (auto m = sessionsync::FirstTrimmedText(&msg, {"model", "modelId"}); !m.empty()) model_ = m;
  const Value* content = msg.Find("content");
  if (content == nullptr || !content->is_array()) return;
  for (size_t k = 0; k < content->items().size(); ++k) {
    const Value& part = content->items()[k];
    if (!part.is_object()) continue;
    const std::string type = sessionsync::LowerTrimmed(sessionsync::TrimmedText(&part, "type"));
    if (type == "toolcall" || type == "tool_call") {
      RegisterToolCall(part, line, k, time, fresh);
    } else if (!fresh) {
      continue;
    } else if (type == "text") {
      const std::string t = sessionsync::TrimmedText(&part, "text");
      if (t.empty()) continue;
      mo::Event e = Base(time, "agent.message", "session", "info", "Prime Agent agent message");
      e.gen_ai.emplace().output =
          mo::GenAIOutputInfo{sessionsync::OnePartMessages("assistant", "text", t), ""};
      e.content = mo::RetainedContent(t, 2048);
      Append(line, fmt::format("assistant.{}.text", k), std::move(e));
    } else if (type == "thinking") {
      const std::string t = sessionsync::FirstTrimmedText(&part, {"thinking", "text"});
      if (t.empty()) continue;
      mo::Event e = Base(time, "agent.reasoning", "reasoning", "info", "Prime Agent reasoning");
      e.gen_ai.emplace().output =
          mo::GenAIOutputInfo{sessionsync::OnePartMessages("assistant", "reasoning", t), ""};
      e.content = mo::RetainedContent(t, 4096);
      Append(line, fmt::format("assistant.{}.thinking", k), std::move(e));
    }
  }
}

// ---- Builders ----

mo::Event Mapper::Impl::Base(TimePoint time, std::string action, std::string category,
                             std::string severity, std::string message) const {
  return sessionsync::StoreEvent({.harness = "prime_agent",
                                  .session_id = session_id_,
                                  .cwd = cwd_,
                                  .model = model_,
                                  .repository = repo_url_,
                                  .branch = branch_},
                                 time, std::move(action), std::move(category), std::move(severity),
                                 std::move(message));
}

void Mapper::Impl::Append(int64_t line, std::string_view part, mo::Event e) {
  std::string key = fmt::format("{}:{}:{}:{}", session_id_, ref_.Path, line, part);
  e.event.id = primeEventID(key);
  out_->push_back(MappedEvent{line, std::move(key), std::move(e)});
}

void Mapper::Impl::RawPrime(mo::Event& e,
                            std::vector<std::pair<std::string, Value>> members) const {
  Value o = Value::Object();
  for (auto& [k, v] : members) o.Set(std::move(k), std::move(v));
  if (!ref_.Path.empty()) o.Set("source_path", Value::String(ref_.Path));
  if (!parent_session_.empty()) o.Set("parent_session", Value::String(parent_session_));
  e.raw["prime"] = std::move(o);
}

// ---- Public ----

Mapper::Mapper(const SessionRef& ref, int64_t after_line, bool started, std::string parent_session)
    : impl_(std::make_unique<Impl>(ref, after_line, started, std::move(parent_session))) {}
Mapper::~Mapper() = default;
Mapper::Mapper(Mapper&&) noexcept = default;
Mapper& Mapper::operator=(Mapper&&) noexcept = default;

void Mapper::Start(std::vector<MappedEvent>* out) { sessionsync::StartInto(*impl_, out); }
void Mapper::Consume(const Entry& entry, std::vector<MappedEvent>* out) {
  sessionsync::ConsumeInto(*impl_, entry, out);
}

std::vector<MappedEvent> MapSession(const SessionRef& ref, const std::vector<Entry>& entries,
                                    int64_t after_line, bool started,
                                    const std::string& parent_session) {
  Mapper m(ref, after_line, started, parent_session);
  return sessionsync::MapEntries<MappedEvent>(m, entries);
}

std::string primeEventID(std::string_view key) {
  return crypto::FormatUuid(crypto::Uuid5(kNamespace, key));
}

}  // namespace wispen::primesession
