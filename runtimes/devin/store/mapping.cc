#include "runtimes/devin/store/mapping.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cmath>

#include "lib/crypto/crypto.h"
#include "lib/json/writer.h"
#include "lib/sys/sys.h"
#include "pkg/morvellanobserve/capture/handoff_marker.h"
#include "pkg/morvellanobserve/sanitize/fit.h"

namespace wispen::devinsession {

namespace mo = morvellanobserve;
using json::Value;

namespace {

// fdee9b63-fb48-a97b-be30-3022e2b2a5d1. Changing it changes every id this
// collector ever wrote.
constexpr crypto::UuidBytes kNamespace = {0xfd, 0xee, 0x9b, 0x63, 0xfb, 0x48, 0xa9, 0x7b,
                                          0xbe, 0x30, 0x30, 0x22, 0xe2, 0xb2, 0xa5, 0xd1};
constexpr int64_t kContentLimit = 4096;

std::string Trim(std::string_view s) { return std::string(sys::TrimSpace(s)); }

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

bool EqualFold(std::string_view a, std::string_view b) { return Lower(a) == Lower(b); }

const Value* Obj(const Value* parent, std::string_view key) {
  if (parent == nullptr) return nullptr;
  const Value* v = parent->Find(key);
  return v != nullptr && v->is_object() ? v : nullptr;
}

// The member's text when it is a string; empty otherwise.
std::string Str(const Value* parent, std::string_view key) {
  if (parent == nullptr) return "";
  const Value* v = parent->Find(key);
  return v != nullptr && v->is_string() ? v->text() : "";
}

// The first of `keys` holding a text that is not blank, as written.
std::string FirstText(const Value* parent, std::initializer_list<std::string_view> keys) {
  for (std::string_view k : keys) {
    std::string t = Str(parent, k);
    if (!Trim(t).empty()) return t;
  }
  return "";
}

std::optional<int64_t> NumberField(const Value* parent, std::string_view key) {
  if (parent == nullptr) return std::nullopt;
  const Value* v = parent->Find(key);
  if (v == nullptr || v->is_null()) return std::nullopt;
  return numberToInt64(*v);
}

// A copy with every object's members in byte order, so the encoding of a
// value does not depend on the order the runtime wrote its keys in.
Value Sorted(const Value& v) {
  if (v.is_array()) {
    Value out = Value::Array();
    for (const Value& item : v.items()) out.Append(Sorted(item));
    return out;
  }
  if (v.is_object()) {
    std::vector<json::Member> members;
    for (const auto& m : v.members()) members.push_back({m.key, Sorted(m.value)});
    std::stable_sort(members.begin(), members.end(),
                     [](const json::Member& a, const json::Member& b) { return a.key < b.key; });
    return Value::Object(std::move(members));
  }
  return v;
}

std::string LegacyPart(const Value* v) {
  if (v == nullptr) return "null";
  if (v->is_string()) return v->text();
  return json::Encode(Sorted(*v));
}

Value TextMessages(std::string_view type, std::string_view text) {
  Value part = Value::Object();
  part.Set("type", Value::String(std::string(type)));
  part.Set("content", Value::String(std::string(text)));
  Value msg = Value::Object();
  msg.Set("role", Value::String("assistant"));
  msg.Set("parts", Value::Array({std::move(part)}));
  return Value::Array({std::move(msg)});
}

Value& DevinRaw(mo::Event& e) {
  Value& devin = e.raw["devin"];
  if (!devin.is_object()) devin = Value::Object();
  return devin;
}

void Merge(mo::Event& e, const std::vector<std::pair<std::string, Value>>& extras) {
  if (extras.empty()) return;
  Value& devin = DevinRaw(e);
  for (const auto& [k, v] : extras) devin.Set(k, v);
}

struct ToolCall {
  std::string ID;
  std::string Name;
  std::optional<Value> Arguments;
  std::string Command;
  std::string Path;
};

std::vector<ToolCall> ToolCallsOf(const Value& chat) {
  std::vector<ToolCall> out;
  const Value* calls = chat.Find("tool_calls");
  if (calls == nullptr || !calls->is_array()) return out;
  for (const Value& el : calls->items()) {
    if (!el.is_object() || el.size() == 0) continue;
    ToolCall c;
    if (const Value* a = el.Find("arguments"); a != nullptr) {
      if (a->is_object()) {
        c.Arguments = *a;
      } else if (a->is_string()) {
        c.Arguments = decodeObject(a->text());
      }
    }
    c.ID = FirstText(&el, {"id", "tool_call_id"});
    c.Name = FirstText(&el, {"name"});
    if (c.Name.empty()) c.Name = FirstText(Obj(&el, "function"), {"name"});
    const Value* args = c.Arguments ? &*c.Arguments : nullptr;
    c.Command = Str(args, "command");
    c.Path = FirstText(args, {"file_path", "path"});
    out.push_back(std::move(c));
  }
  return out;
}

std::pair<std::string, std::string> McpForCall(const std::string& name, const Value* args) {
  if (name == "mcp_call_tool") return {Str(args, "server_name"), Str(args, "tool_name")};
  if (name.starts_with("mcp__")) {
    std::string_view rest = std::string_view(name).substr(5);
    size_t sep = rest.find("__");
    if (sep != std::string_view::npos) {
      return {std::string(rest.substr(0, sep)), std::string(rest.substr(sep + 2))};
    }
  }
  return {"", ""};
}

struct Failure {
  bool present = false;
  std::string text;
  bool rejected = false;
  bool interactive = false;
};

Failure FailureReason(const Value* v) {
  Failure f;
  if (v == nullptr || v->is_null()) return f;
  f.present = true;
  if (v->is_string()) {
    f.text = v->text();
  } else if (const Value* r = Obj(v, "Rejected"); r != nullptr) {
    f.rejected = true;
    const Value* i = r->Find("interactive");
    f.interactive = i != nullptr && i->is_bool() && i->AsBool();
  }
  return f;
}

// The subagent identity of an assistant row.
std::vector<std::pair<std::string, Value>> SubagentExtras(const Value* ext) {
  std::vector<std::pair<std::string, Value>> out;
  if (std::string id = Str(ext, "subagent/agent_id"); !id.empty()) {
    out.emplace_back("subagent_id", Value::String(id));
  }
  if (std::string p = Str(ext, "subagent/profile_name"); !p.empty()) {
    out.emplace_back("subagent_profile", Value::String(p));
  }
  return out;
}

bool InternalModel(std::string_view model) {
  const std::string m = Lower(model);
  return m == "compactor" || m == "summarizer";
}

}  // namespace

std::string devinEventID(std::string_view key) {
  return crypto::FormatUuid(crypto::Uuid5(kNamespace, key));
}

std::string messageIDDigest(std::string_view id) { return crypto::Sha256Hex(id).substr(0, 16); }

std::string messageIDOf(const Value& chat) {
  if (std::string id = Str(&chat, "message_id"); !id.empty()) return id;
  std::string data;
  for (std::string_view k : {"role", "content", "tool_call_id", "tool_calls"}) {
    data += LegacyPart(chat.Find(k));
    data.push_back('\0');
  }
  const Value* thinking = Obj(&chat, "thinking");
  data += LegacyPart(thinking != nullptr ? thinking->Find("thinking") : nullptr);
  data.push_back('\0');
  return "legacy-" + crypto::Sha256Hex(data).substr(0, 16);
}

std::optional<Value> decodeObject(std::string_view text) {
  const std::string t = Trim(text);
  if (t.empty() || t == "null") return std::nullopt;
  auto v = json::Parse(t);
  if (!v || !v->is_object()) return std::nullopt;
  return std::move(*v);
}

std::optional<int64_t> numberToInt64(const Value& v) {
  if (!v.is_number()) return std::nullopt;
  if (auto i = v.AsInt64()) return i;
  auto d = v.AsDouble();
  if (!d || !std::isfinite(*d)) return std::nullopt;
  const double t = std::trunc(*d);
  // 2^63 is exactly representable; anything at or above it does not fit.
  if (t >= 9223372036854775808.0 || t < -9223372036854775808.0) return std::nullopt;
  return static_cast<int64_t>(t);
}

int64_t rowTimestampMS(const Value* metadata, const MessageRow& row) {
  const std::string created = Trim(Str(metadata, "created_at"));
  if (!created.empty()) {
    if (auto t = mo::ParseTimestamp(created)) {
      if (t->unix_seconds > -9223372036854775 && t->unix_seconds < 9223372036854775) {
        return t->unix_seconds * 1000 + t->nanos / 1000000;
      }
    }
  }
  return row.CreatedAtMS;
}

std::vector<int64_t> priorNodeIDs(const MessageRow& row) {
  std::vector<int64_t> out;
  auto meta = decodeObject(row.NodeMetadata);
  if (!meta) return out;
  const Value* ext = Obj(&*meta, "extensions");
  if (ext == nullptr) return out;
  const Value* ids = ext->Find("compact/prior_node_ids");
  if (ids == nullptr || !ids->is_array()) return out;
  for (const Value& v : ids->items()) {
    if (auto n = numberToInt64(v)) out.push_back(*n);
  }
  return out;
}

std::string snakeCase(std::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c >= 'A' && c <= 'Z') {
      if (i > 0) out.push_back('_');
      out.push_back(static_cast<char>(c - 'A' + 'a'));
    } else {
      out.push_back(c);
    }
  }
  return out;
}

std::string languageForPath(std::string_view path) {
  const size_t dot = path.rfind('.');
  if (dot == std::string_view::npos) return "";
  const size_t slash = path.find_last_of("/\\");
  if (slash != std::string_view::npos && slash > dot) return "";
  return std::string(path.substr(dot + 1));
}

Mapper::Mapper(const Session& session, Cursor& cursor) : session_(session), cursor_(cursor) {
  seen_.insert(cursor.recent_message_ids.begin(), cursor.recent_message_ids.end());
}

void Mapper::beginRow() {
  RowJournal j;
  j.lastModel = cursor_.last_model;
  j.recentLen = cursor_.recent_message_ids.size();
  journal_ = std::move(j);
}

void Mapper::rollbackRow() {
  if (!journal_) return;
  RowJournal j = std::move(*journal_);
  journal_.reset();
  cursor_.last_model = j.lastModel;
  std::vector<std::string>& recent = cursor_.recent_message_ids;
  const size_t keep = recent.size() - std::min(recent.size(), j.recentAdded.size());
  std::vector<std::string> rebuilt = j.recentEvicted;
  rebuilt.insert(rebuilt.end(), recent.begin(), recent.begin() + static_cast<std::ptrdiff_t>(keep));
  recent = std::move(rebuilt);
  for (const auto& d : j.recentAdded) seen_.erase(d);
  for (const auto& d : j.recentEvicted) seen_.insert(d);
  for (const auto& id : j.pendingAdded) cursor_.pending_calls.erase(id);
  for (auto& [id, call] : j.pendingRemoved) cursor_.pending_calls[id] = call;
}

void Mapper::recordMessageID(const std::string& id) {
  if (id.empty()) return;
  std::string d = messageIDDigest(id);
  if (!seen_.insert(d).second) return;
  if (journal_) journal_->recentAdded.push_back(d);
  std::vector<std::string>& recent = cursor_.recent_message_ids;
  recent.push_back(std::move(d));
  if (recent.size() > kRecentMessageIDs) {
    const size_t drop = recent.size() - kRecentMessageIDs;
    for (size_t i = 0; i < drop; ++i) {
      seen_.erase(recent[i]);
      if (journal_) journal_->recentEvicted.push_back(recent[i]);
    }
    recent.erase(recent.begin(), recent.begin() + static_cast<std::ptrdiff_t>(drop));
  }
}

// Whether the row itself added the id: rolling back deletes it anyway, so
// the journal keeps no earlier entry for it.
static bool AddedInRow(const std::optional<RowJournal>& j, const std::string& id) {
  return std::find(j->pendingAdded.begin(), j->pendingAdded.end(), id) != j->pendingAdded.end();
}

void Mapper::setPending(const PendingCall& call) {
  auto it = cursor_.pending_calls.find(call.id);
  if (journal_ && !AddedInRow(journal_, call.id)) {
    if (it != cursor_.pending_calls.end()) {
      journal_->pendingRemoved.emplace(call.id, it->second);
    } else if (journal_->pendingRemoved.count(call.id) == 0) {
      journal_->pendingAdded.push_back(call.id);
    }
  }
  cursor_.pending_calls[call.id] = call;
}

std::optional<PendingCall> Mapper::takePending(const std::string& id) {
  auto it = cursor_.pending_calls.find(id);
  if (it == cursor_.pending_calls.end()) return std::nullopt;
  PendingCall call = it->second;
  if (journal_ && !AddedInRow(journal_, id)) journal_->pendingRemoved.emplace(id, call);
  cursor_.pending_calls.erase(it);
  return call;
}

std::string Mapper::fallbackModel() const {
  if (!cursor_.last_model.empty()) return cursor_.last_model;
  return mo::SplitModelProvider(session_.Model).model;
}

mo::Event Mapper::base(int64_t ts, std::string action, std::string category,
                       std::string severity, std::string message,
                       const std::string& model) const {
  mo::HarnessInfo harness;
  harness.name = "devin-cli";
  harness.collection_method = "poll";
  mo::Event e = mo::NewEvent(std::move(action), std::move(category), std::move(severity), harness,
                             "", std::move(message), "local", std::nullopt, "observed");
  if (ts > 0) {
    e.timestamp = mo::FormatTimestamp(
        sys::FromUnixMillis(ts));
  }
  e.session = mo::SessionInfo{session_.ID, session_.WorkingDirectory};
  if (!model.empty()) {
    e.model = model;
    if (!e.gen_ai) e.gen_ai.emplace();
    if (!e.gen_ai->request) e.gen_ai->request.emplace();
    e.gen_ai->request->model = model;
  }
  return e;
}

void Mapper::append(int64_t row_id, int64_t ts, const std::string& mid, const std::string& suffix,
                    mo::Event e) {
  e.event.id = devinEventID(session_.ID + ":" + mid + ":" + suffix);
  events_.push_back(MappedEvent{row_id, ts, std::move(e)});
}

MappedEvent Mapper::mapSessionStarted(int64_t start_ms) {
  mo::Event e = base(start_ms, "session.started", "session", "info", "Devin CLI session started",
                     fallbackModel());
  Value& devin = DevinRaw(e);
  devin.Set("title", Value::String(session_.Title));
  devin.Set("agent_mode", Value::String(session_.AgentMode));
  devin.Set("backend_type", Value::String(session_.BackendType));
  devin.Set("hidden", Value::Bool(session_.Hidden));
  if (auto meta = decodeObject(session_.Metadata)) {
    for (const char* k : {"total_acu_cost", "total_credit_cost"}) {
      const Value* v = meta->Find(k);
      if (v != nullptr && !v->is_null()) devin.Set(k, *v);
    }
  }
  e.event.id = devinEventID(session_.ID + "::session.started");
  return MappedEvent{0, start_ms, std::move(e)};
}

std::vector<MappedEvent> Mapper::mapRow(const MessageRow& row,
                                        const std::map<int64_t, std::string>& prior) {
  events_.clear();
  auto chat = decodeObject(row.ChatMessage);
  if (!chat || chat->size() == 0) return {};
  const std::string mid = messageIDOf(*chat);
  const std::vector<int64_t> priors = priorNodeIDs(row);
  if (!priors.empty()) {
    bool replay = false;
    for (int64_t p : priors) {
      auto it = prior.find(p);
      if ((it == prior.end() ? std::string() : it->second) == mid) replay = true;
    }
    recordMessageID(mid);
    if (replay) return {};
  } else if (seen_.count(messageIDDigest(mid)) != 0) {
    return {};
  }
  const std::string role = Lower(Trim(Str(&*chat, "role")));
  if (role == "assistant") {
    const std::string req = Str(Obj(&*chat, "metadata"), "request_id");
    if (!req.empty()) {
      if (seen_.count(messageIDDigest("req:" + req)) != 0) {
        recordMessageID(mid);
        return {};
      }
      recordMessageID("req:" + req);
    }
  }
  if (role == "tool") {
    mapToolResult(*chat, row, mid);
  } else if (role == "user") {
    mapUser(*chat, row, mid);
  } else if (role == "system") {
    mapSystem(*chat, row, mid);
  } else if (role == "assistant") {
    mapAssistant(*chat, row, mid);
  }
  if (role == "assistant" || role == "tool" || role == "user") recordMessageID(mid);
  return std::move(events_);
}

void Mapper::mapUser(const Value& chat, const MessageRow& row, const std::string& mid) {
  const Value* meta = Obj(&chat, "metadata");
  const Value* flag = meta != nullptr ? meta->Find("is_user_input") : nullptr;
  if (flag == nullptr || !flag->is_bool() || !flag->AsBool()) return;
  const std::string prompt = Trim(Str(&chat, "content"));
  if (prompt.empty()) return;
  const int64_t ts = rowTimestampMS(meta, row);
  const std::string model = fallbackModel();
  mo::Event e = base(ts, "prompt.submitted", "prompt", "info", "Devin CLI prompt submitted", model);
  e.prompt.emplace();
  e.prompt->text = prompt;
  e.content = mo::RetainedContent(prompt, kContentLimit);
  append(row.RowID, ts, mid, "prompt.submitted", std::move(e));
  if (auto marker = mo::ParseHandoffMarker(prompt)) {
    mo::Event h = base(ts, "session.handoff", "session", "info",
                       "Session continued from a " + marker->harness + " session", model);
    h.handoff = mo::HandoffInfo{marker->harness, marker->session_id};
    append(row.RowID, ts, mid, "prompt.submitted.handoff", std::move(h));
  }
}

void Mapper::mapAssistant(const Value& chat, const MessageRow& row, const std::string& mid) {
  const Value* meta = Obj(&chat, "metadata");
  const Value* ext = Obj(meta, "extensions");
  const int64_t ts = rowTimestampMS(meta, row);
  const std::string generation = Trim(Str(meta, "generation_model"));
  if (InternalModel(generation)) {
    mapUsage(chat, row, mid, ts, "");
    return;
  }
  const auto extras = SubagentExtras(ext);
  const std::string real = generation.empty() ? "" : mo::SplitModelProvider(generation).model;
  std::string model;
  if (!real.empty()) {
    if (!cursor_.last_model.empty() && cursor_.last_model != real) {
      mo::Event c = base(ts, "session.context", "session", "info",
                         "Devin CLI session model changed", real);
      Value& devin = DevinRaw(c);
      devin.Set("change", Value::String("model_change"));
      devin.Set("from", Value::String(cursor_.last_model));
      devin.Set("to", Value::String(real));
      append(row.RowID, ts, mid, "model_change", std::move(c));
    }
    cursor_.last_model = real;
    model = real;
  } else {
    const std::string sub = mo::SplitModelProvider(Str(ext, "subagent/model")).model;
    model = !sub.empty() ? sub : fallbackModel();
  }
  const std::string reasoning = Trim(Str(Obj(&chat, "thinking"), "thinking"));
  if (!reasoning.empty()) {
    mo::Event e = base(ts, "agent.reasoning", "agent", "info", "Devin CLI agent reasoning", model);
    e.content = mo::RetainedContent(reasoning, kContentLimit);
    if (!e.gen_ai) e.gen_ai.emplace();
    e.gen_ai->output = mo::GenAIOutputInfo{TextMessages("reasoning", reasoning), ""};
    Merge(e, extras);
    append(row.RowID, ts, mid, "reasoning", std::move(e));
  }
  const std::string text = Trim(Str(&chat, "content"));
  if (!text.empty()) {
    mo::Event e = base(ts, "agent.message", "agent", "info", "Devin CLI assistant message", model);
    e.content = mo::RetainedContent(text, kContentLimit);
    if (!e.gen_ai) e.gen_ai.emplace();
    e.gen_ai->output = mo::GenAIOutputInfo{TextMessages("text", text), ""};
    auto with_finish = extras;
    if (std::string f = Str(meta, "finish_reason"); !f.empty()) {
      with_finish.emplace_back("finish_reason", Value::String(f));
    }
    Merge(e, with_finish);
    append(row.RowID, ts, mid, "agent.message", std::move(e));
  }
  const std::vector<ToolCall> calls = ToolCallsOf(chat);
  for (size_t i = 0; i < calls.size(); ++i) {
    const ToolCall& call = calls[i];
    const Value* args = call.Arguments ? &*call.Arguments : nullptr;
    const auto [server, tool] = McpForCall(call.Name, args);
    const bool mcp = !server.empty() || !tool.empty();
    mo::Event e = base(ts, mcp ? "mcp.tool_invoked" : "tool.invoked", mcp ? "mcp" : "tool", "info",
                       mcp ? "Devin CLI MCP tool invoked" : "Devin CLI tool invoked", model);
    if (mcp) {
      e.mcp.emplace();
      e.mcp->server = server;
      e.mcp->tool = tool;
    }
    e.tool.emplace();
    e.tool->name = call.Name;
    e.tool->command = call.Command;
    e.tool->path = call.Path;
    if (!e.gen_ai) e.gen_ai.emplace();
    e.gen_ai->operation = mo::GenAIOperationInfo{"execute_tool"};
    mo::GenAIToolInfo gt;
    gt.name = call.Name;
    mo::GenAIToolCallInfo gc;
    gc.id = call.ID;
    if (args != nullptr) gc.arguments = *args;
    gt.call = std::move(gc);
    e.gen_ai->tool = std::move(gt);
    Merge(e, extras);
    std::string suffix;
    if (!call.ID.empty()) {
      setPending(PendingCall{call.ID, call.Name, model, call.Command, call.Path, server, tool});
      suffix = "tool_call." + call.ID;
    } else {
      suffix = "tool_call." + std::to_string(i);
    }
    append(row.RowID, ts, mid, suffix, std::move(e));
  }
  mapUsage(chat, row, mid, ts, model);
}

void Mapper::mapUsage(const Value& chat, const MessageRow& row, const std::string& mid,
                      int64_t ts, const std::string& model) {
  const Value* meta = Obj(&chat, "metadata");
  const Value* metrics = Obj(meta, "metrics");
  const auto input = NumberField(metrics, "input_tokens");
  const auto output = NumberField(metrics, "output_tokens");
  const auto cache_read = NumberField(metrics, "cache_read_tokens");
  const auto cache_creation = NumberField(metrics, "cache_creation_tokens");
  if (!input && !output && !cache_read && !cache_creation) return;
  mo::Event e = base(ts, "token.usage", "metric", "info", "Devin CLI token usage", model);
  if (!e.gen_ai) e.gen_ai.emplace();
  mo::GenAIUsageInfo usage;
  usage.input_tokens = input;
  usage.output_tokens = output;
  if (cache_read) {
    usage.cache_read = mo::GenAIUsageCacheReadInfo{};
    usage.cache_read->input_tokens = cache_read;
  }
  if (cache_creation) {
    usage.cache_creation = mo::GenAIUsageCacheCreationInfo{};
    usage.cache_creation->input_tokens = cache_creation;
  }
  e.gen_ai->usage = std::move(usage);
  auto extras = SubagentExtras(Obj(meta, "extensions"));
  extras.emplace_back("generation_model", Value::String(Str(meta, "generation_model")));
  if (std::string req = Str(meta, "request_id"); !req.empty()) {
    extras.emplace_back("request_id", Value::String(req));
  }
  Merge(e, extras);
  append(row.RowID, ts, mid, "usage", std::move(e));
}

void Mapper::mapToolResult(const Value& chat, const MessageRow& row, const std::string& mid) {
  const Value* meta = Obj(&chat, "metadata");
  const Value* ext = Obj(meta, "extensions");
  const int64_t ts = rowTimestampMS(meta, row);
  const std::string call_id = Str(&chat, "tool_call_id");
  PendingCall call = takePending(call_id).value_or(PendingCall{call_id, "", "", "", "", "", ""});
  if (call.name.empty()) call.name = Str(Obj(meta, "telemetry"), "operation");
  const std::string model = !call.model.empty() ? call.model : fallbackModel();
  const Value* result_meta = Obj(ext, "chisel/tool_result_meta");
  const Value* terminal = Obj(ext, "chisel/terminal_output");
  const std::string kind = Lower(Trim(Str(result_meta, "kind")));
  const Value* reason_value = result_meta != nullptr ? result_meta->Find("failure_reason") : nullptr;
  const Failure failure = FailureReason(reason_value);
  bool success = !failure.present;
  if (const Value* s = result_meta != nullptr ? result_meta->Find("success") : nullptr) {
    if (s->is_bool()) {
      success = s->AsBool();
    } else if (s->is_number()) {
      auto d = s->AsDouble();
      success = d && *d != 0;
    } else if (s->is_string()) {
      success = s->text() == "true" || s->text() == "1";
    } else {
      success = false;
    }
  }
  const auto exit_code = NumberField(Obj(terminal, "exit"), "exit_code");
  const bool failed = !success || (exit_code && *exit_code != 0);
  const std::string severity = failed ? "medium" : "info";
  const std::string content = Str(&chat, "content");

  std::string action, category, message;
  if (!call.command.empty()) {
    action = "command.executed", category = "command", message = "Devin CLI command executed";
  } else if (kind == "read" || EqualFold(call.name, "read")) {
    action = "file.read", category = "file", message = "Devin CLI file read";
  } else if (kind == "edit" || EqualFold(call.name, "edit") || EqualFold(call.name, "write")) {
    action = "file.modified", category = "file", message = "Devin CLI file modified";
  } else if (failed) {
    action = "tool.failed", category = "tool", message = "Devin CLI tool failed";
  } else {
    action = "tool.completed", category = "tool", message = "Devin CLI tool completed";
  }
  mo::Event e = base(ts, action, category, severity, message, model);
  e.tool.emplace();
  e.tool->name = call.name;
  if (action == "command.executed") {
    e.command.emplace();
    e.command->command = call.command;
    e.command->output = content;
    e.command->exit_code = exit_code;
    e.tool->command = call.command;
  } else if (category == "file") {
    e.file.emplace();
    e.file->path = call.path;
    e.file->operation = action == "file.read" ? "read" : "modify";
    e.file->language = languageForPath(call.path);
    e.tool->path = call.path;
  } else {
    e.tool->command = call.command;
    e.tool->path = call.path;
    if (!call.mcp_server.empty() || !call.mcp_tool.empty()) {
      e.mcp.emplace();
      e.mcp->server = call.mcp_server;
      e.mcp->tool = call.mcp_tool;
    }
  }
  auto gen_tool = [&] {
    mo::GenAIToolInfo gt;
    gt.name = call.name;
    mo::GenAIToolCallInfo gc;
    gc.id = call_id;
    if (!content.empty()) gc.result = Value::String(content);
    gt.call = std::move(gc);
    return gt;
  };
  if (!e.gen_ai) e.gen_ai.emplace();
  e.gen_ai->tool = gen_tool();
  e.content = mo::RetainedContent(content, kContentLimit);
  if (failed) {
    std::string type;
    if (exit_code && *exit_code != 0 && !call.command.empty()) {
      type = "command_failed";
    } else if (failure.rejected) {
      type = "rejected";
    } else if (!failure.text.empty()) {
      type = snakeCase(failure.text);
    } else {
      type = "tool_error";
    }
    e.error = mo::ErrorInfo{type};
  }
  std::vector<std::pair<std::string, Value>> extras;
  if (!kind.empty()) extras.emplace_back("kind", Value::String(kind));
  if (failure.present) extras.emplace_back("failure_reason", *reason_value);
  if (exit_code) extras.emplace_back("exit_code", Value::Int(*exit_code));
  if (std::string by = Str(ext, "chisel/approved_by"); !by.empty()) {
    extras.emplace_back("approved_by", Value::String(by));
  }
  if (std::string cwd = Str(terminal, "cwd"); !cwd.empty()) {
    extras.emplace_back("cwd", Value::String(cwd));
  }
  Merge(e, extras);
  append(row.RowID, ts, mid, "tool_result", std::move(e));

  if (failure.rejected) {
    mo::Event a = base(ts, "approval.denied", "approval", "medium", "Devin CLI tool call rejected",
                       model);
    a.approval = mo::ApprovalInfo{true, "deny",
                                  failure.interactive ? "operator rejected the tool call"
                                                      : "rejected without prompting"};
    a.tool.emplace();
    a.tool->name = call.name;
    if (!a.gen_ai) a.gen_ai.emplace();
    a.gen_ai->tool = gen_tool();
    a.raw.clear();
    Value devin = Value::Object();
    devin.Set("rejected_interactive", Value::Bool(failure.interactive));
    a.raw["devin"] = std::move(devin);
    append(row.RowID, ts, mid, "approval", std::move(a));
  }
}

void Mapper::mapSystem(const Value& chat, const MessageRow& row, const std::string& mid) {
  const Value* meta = Obj(&chat, "metadata");
  const Value* summary = Obj(Obj(meta, "extensions"), "devin-rs/summary");
  if (summary == nullptr || summary->size() == 0) return;
  const int64_t ts = rowTimestampMS(meta, row);
  const std::string text = Trim(Str(&chat, "content"));
  mo::Event e =
      base(ts, "session.compacted", "session", "info", "Devin CLI session compacted",
           fallbackModel());
  e.content = mo::RetainedContent(text, kContentLimit);
  Value& devin = DevinRaw(e);
  devin.Set("summary_source", Value::String(Str(summary, "source")));
  if (!text.empty()) devin.Set("summary", Value::String(text));
  if (auto node = decodeObject(row.NodeMetadata)) {
    const Value* from = node->Find("summarized_from");
    if (from == nullptr || from->is_null()) {
      if (const Value* ext = Obj(&*node, "extensions")) from = ext->Find("summarized_from");
    }
    if (from != nullptr && !from->is_null()) {
      if (auto n = numberToInt64(*from)) devin.Set("summarized_from", Value::Int(*n));
    }
  }
  append(row.RowID, ts, mid, "compacted", std::move(e));
}

}  // namespace wispen::devinsession
