#include "runtimes/claude/store/mapping.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstring>
#include <deque>
#include <filesystem>
#include <map>
#include <optional>
#include <unordered_map>

#include "lib/crypto/crypto.h"
#include "lib/json/writer.h"
#include "lib/sys/sys.h"
#include "pkg/morvellanobserve/capture/handoff_marker.h"
#include "pkg/morvellanobserve/capture/system_context.h"
#include "pkg/morvellanobserve/dedupe/event_id.h"
#include "pkg/morvellanobserve/event/toolcall.h"
#include "pkg/morvellanobserve/sanitize/fit.h"
#include "runtimes/claude/store/response_slots.h"

namespace wispen::claudesession {

namespace mo = morvellanobserve;
using json::Value;

namespace {

// 612f2d8a-099f-446a-9331-86175528cd42: the namespace of this collector's ids.
constexpr crypto::UuidBytes kNamespace = {0x61, 0x2f, 0x2d, 0x8a, 0x09, 0x9f, 0x44, 0x6a,
                                          0x93, 0x31, 0x86, 0x17, 0x55, 0x28, 0xcd, 0x42};

// Hook events whose successful output is context put in front of the model.
constexpr std::array<std::string_view, 4> kContextHookEvents = {
    "SessionStart", "UserPromptSubmit", "UserPromptExpansion", "PostModelSwitch"};

bool IsContextHookEvent(std::string_view name) {
  return std::find(kContextHookEvents.begin(), kContextHookEvents.end(), name) !=
         kContextHookEvents.end();
}

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string Trim(std::string_view s) { return std::string(sys::TrimSpace(s)); }
bool Blank(std::string_view s) { return sys::TrimSpace(s).empty(); }

const std::string& EmptyString() {
  static const std::string empty;
  return empty;
}

// A member's text; anything but a string counts as empty.
const std::string& StrRef(const Value* obj, std::string_view key) {
  if (obj == nullptr || !obj->is_object()) return EmptyString();
  const Value* v = obj->Find(key);
  return v != nullptr && v->is_string() ? v->text() : EmptyString();
}
std::string Str(const Value* obj, std::string_view key) { return StrRef(obj, key); }
const Value* Obj(const Value* obj, std::string_view key) {
  if (obj == nullptr || !obj->is_object()) return nullptr;
  const Value* v = obj->Find(key);
  return v != nullptr && v->is_object() ? v : nullptr;
}
const Value* List(const Value* obj, std::string_view key) {
  if (obj == nullptr || !obj->is_object()) return nullptr;
  const Value* v = obj->Find(key);
  return v != nullptr && v->is_array() ? v : nullptr;
}
bool IsTrue(const Value* obj, std::string_view key) {
  if (obj == nullptr || !obj->is_object()) return false;
  const Value* v = obj->Find(key);
  return v != nullptr && v->is_bool() && v->AsBool();
}
// The first of the candidates that is not blank, as written.
std::string FirstNonBlank(std::initializer_list<std::string_view> candidates) {
  for (std::string_view c : candidates) {
    if (!Blank(c)) return std::string(c);
  }
  return "";
}

// A member matched by name without regard to letter case, an exact match
// preferred, as lenient JSON decoding reads it.
const Value* FindFold(const Value* obj, std::string_view key) {
  if (obj == nullptr || !obj->is_object()) return nullptr;
  if (const Value* v = obj->Find(key)) return v;
  std::string want = Lower(key);
  for (const auto& m : obj->members()) {
    if (Lower(m.key) == want) return &m.value;
  }
  return nullptr;
}

std::string Joined(const std::vector<std::string>& parts) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += "\n";
    out += parts[i];
  }
  return Trim(out);
}

std::optional<mo::Time> RecordTime(std::string_view s) {
  if (Blank(s)) return std::nullopt;
  auto t = mo::ParseTimestamp(s);
  if (!t) return std::nullopt;
  return *t;
}

bool Earlier(const mo::Time& a, const mo::Time& b) {
  return a.unix_seconds != b.unix_seconds ? a.unix_seconds < b.unix_seconds : a.nanos < b.nanos;
}

std::string NormalizeModelName(std::string_view text) { return mo::SplitModelProvider(text).model; }

// The one-message list of the gen_ai input and output records.
Value OneMessage(std::string_view role, std::string_view type, std::string text) {
  std::vector<json::Member> part;
  part.reserve(2);
  part.push_back({"type", Value::String(std::string(type))});
  part.push_back({"content", Value::String(std::move(text))});
  std::vector<Value> parts;
  parts.push_back(Value::Object(std::move(part)));
  std::vector<json::Member> msg;
  msg.reserve(2);
  msg.push_back({"role", Value::String(std::string(role))});
  msg.push_back({"parts", Value::Array(std::move(parts))});
  std::vector<Value> list;
  list.push_back(Value::Object(std::move(msg)));
  return Value::Array(std::move(list));
}

std::string CleanUserText(std::string_view s) {
  std::string t = Trim(s);
  if (t.find("<local-command-caveat>") != std::string::npos ||
      t.find("<command-name>") != std::string::npos) {
    return "";
  }
  return t;
}

void MergeGenAI(mo::Event& e, mo::GenAIInfo add) {
  if (!e.gen_ai) {
    e.gen_ai = std::move(add);
    return;
  }
  if (add.agent) e.gen_ai->agent = std::move(add.agent);
  if (add.input) e.gen_ai->input = std::move(add.input);
  if (add.output) e.gen_ai->output = std::move(add.output);
  if (add.response) e.gen_ai->response = std::move(add.response);
  if (add.tool) e.gen_ai->tool = std::move(add.tool);
  if (add.usage) e.gen_ai->usage = std::move(add.usage);
}

std::string PathFromTool(const Value* input) {
  for (auto key : {"file_path", "filePath", "path", "notebook_path"}) {
    const std::string& v = StrRef(input, key);
    if (!v.empty()) return v;
  }
  return "";
}

struct ToolCall {
  std::string ID;
  std::string Name;
  std::optional<Value> Input;
};

const Value* InputOf(const ToolCall& call) { return call.Input ? &*call.Input : nullptr; }

std::string CommandLineOf(std::string_view name, const Value* input) {
  if (input == nullptr) return "";
  return mo::ToolCommandLine(name, *input);
}

bool IsFileToolName(std::string_view name) {
  static constexpr std::array<std::string_view, 6> kNames = {
      "edit", "read", "write", "multiedit", "notebookedit", "notebookread"};
  std::string n = Lower(name);
  return std::find(kNames.begin(), kNames.end(), n) != kNames.end();
}

std::string FileAction(std::string_view name) {
  std::string n = Lower(name);
  return n == "read" || n == "notebookread" ? "file.read" : "file.modified";
}

std::string FileOperation(std::string_view name) {
  std::string n = Lower(name);
  if (n == "read" || n == "notebookread") return "read";
  if (n == "write") return "create";
  return "modify";
}

// Non-empty strings of a list, or the one string; nothing for anything else.
std::vector<std::string> TextList(const Value* v) {
  std::vector<std::string> out;
  if (v == nullptr) return out;
  if (v->is_string()) {
    out.push_back(v->text());
  } else if (v->is_array()) {
    for (const auto& item : v->items()) {
      if (item.is_string() && !item.text().empty()) out.push_back(item.text());
    }
  }
  return out;
}

// The texts of a user message's content: the string, or every text block's
// text (empty when it is not a string).
std::vector<std::string> ContentTexts(const Value* content) {
  std::vector<std::string> out;
  if (content == nullptr) return out;
  if (content->is_string()) {
    out.push_back(content->text());
  } else if (content->is_array()) {
    for (const auto& item : content->items()) {
      if (item.is_object() && StrRef(&item, "type") == "text") out.push_back(Str(&item, "text"));
    }
  }
  return out;
}

bool CommandTagBlock(std::string_view text) {
  std::string_view t = sys::TrimSpace(text);
  return t.starts_with("<command-message>") || t.starts_with("<command-name>");
}

std::string WithoutLeadingSlash(std::string s) {
  if (!s.empty() && s[0] == '/') s.erase(0, 1);
  return s;
}

struct TypedCommand {
  std::string name;
  std::string args;
};

std::optional<TypedCommand> ParseTypedCommand(const Value* content) {
  for (const auto& text : ContentTexts(content)) {
    auto name = detail::TagText(text, "command-name");
    if (!name || name->empty()) continue;
    auto args = detail::TagText(text, "command-args");
    return TypedCommand{WithoutLeadingSlash(std::move(*name)), args ? std::move(*args) : ""};
  }
  return std::nullopt;
}

Value MediaSummary(const mo::Media& media) {
  Value v = Value::Object();
  v.Set("bytes", Value::Int(media.bytes));
  v.Set("sha256", Value::String(media.sha256));
  if (!media.media_type.empty()) v.Set("media_type", Value::String(media.media_type));
  return v;
}

// The extracted media text as attached-file context; a media without text
// still marks the event as attached-file context.
void ApplyAttachedMedia(mo::Event& ev, const mo::Media& media) {
  std::array<std::string, 1> texts = {media.text};
  if (mo::ApplyContext(ev, "attached_file", "transcript", texts)) return;
  ev.system_context = mo::SystemContextInfo{.kind = "attached_file", .source = "transcript"};
}

// The texts of a document block whose source is text; nullopt for any other
// block.
std::optional<std::vector<std::string>> DocumentText(const Value& block) {
  if (StrRef(&block, "type") != "document") return std::nullopt;
  const Value* source = Obj(&block, "source");
  const std::string& type = StrRef(source, "type");
  if (type == "text") return std::vector<std::string>{Str(source, "data")};
  if (type != "content") return std::nullopt;
  std::vector<std::string> texts;
  const Value* content = source->Find("content");
  if (content != nullptr && content->is_string()) {
    texts.push_back(content->text());
  } else if (content != nullptr && content->is_array()) {
    for (const auto& item : content->items()) {
      if (item.is_object() && StrRef(&item, "type") == "text") texts.push_back(Str(&item, "text"));
    }
  }
  return texts;
}

// The key of a model response: its message id and request id.
std::string ResponseKeyOf(std::string_view message_id, std::string_view request_id) {
  std::string id = Trim(message_id);
  if (id.empty()) return "";
  std::string key = "response:" + id;
  std::string rid = Trim(request_id);
  if (!rid.empty()) {
    key.push_back('\0');
    key += rid;
  }
  return key;
}

std::string ResponseKey(const Entry& e) { return ResponseKeyOf(StrRef(&e.Message, "id"), e.RequestID); }

std::optional<int64_t> Sub(const std::optional<int64_t>& a, const std::optional<int64_t>& b) {
  if (!a) return std::nullopt;
  return std::max<int64_t>(0, *a - b.value_or(0));
}

mo::GenAIUsageInfo UsageDelta(const mo::GenAIUsageInfo& best, const mo::GenAIUsageInfo& counted) {
  mo::GenAIUsageInfo d;
  d.input_tokens = Sub(best.input_tokens, counted.input_tokens);
  d.output_tokens = Sub(best.output_tokens, counted.output_tokens);
  if (best.cache_creation) {
    d.cache_creation =
        best.cache_creation->Minus(counted.cache_creation ? &*counted.cache_creation : nullptr);
  }
  if (best.cache_read) {
    d.cache_read = mo::GenAIUsageCacheReadInfo{
        Sub(best.cache_read->input_tokens,
            counted.cache_read ? counted.cache_read->input_tokens : std::nullopt)};
  }
  if (best.reasoning) {
    d.reasoning = mo::GenAIUsageReasoningInfo{
        Sub(best.reasoning->output_tokens,
            counted.reasoning ? counted.reasoning->output_tokens : std::nullopt)};
  }
  return d;
}

// A token-usage event to emit on the line of the response's best record:
// the figures (or their growth over what was counted before) and the line a
// refused emission must be read again from.
struct UsagePlan {
  int64_t line = 0;
  detail::PackedUsage usage;
  bool delta = false;  // named after the best record too
  int64_t retry_from = 0;
};

// What the first walk keeps of one model response. Old lines (a prefix of
// the transcript) come before new ones, so what was counted is settled when
// the first new record of the response arrives.
struct Response {
  detail::PackedUsage counted;  // old lines (and the ledger, once settled)
  detail::PackedUsage best;     // largest output on new lines, figures of the last such
  int64_t best_line = 0;
  int64_t first_new_line = 0;
  int64_t first_growth_line = 0;  // first new line with more output than counted
  bool has_counted = false;
  bool counted_settled = false;
  bool has_best = false;
};

}  // namespace

class SessionMapper::Impl {
 public:
  Impl(const SessionRef& ref, int64_t last_line, bool started, ResponseLedger* ledger)
      : ref_(ref), last_line_(last_line), started_(started), ledger_(ledger) {}

  // ---- first walk ----

  void Plan(int64_t line, const PlanFacts& f) {
    bool is_new = last_line_ < line;
    if (auto t = RecordTime(f.Timestamp)) {
      if (!earliest_all_ || Earlier(*t, *earliest_all_)) earliest_all_ = t;
      if (is_new && (!earliest_new_ || Earlier(*t, *earliest_new_))) earliest_new_ = t;
    }
    if (f.Type == "assistant") PlanUsage(line, f, is_new);
    if (!is_new) return;
    // Which remembered tool calls and results the new lines look up, and the
    // last line that does: memories are kept only that long.
    if (f.Type == "user") {
      if (f.IsMeta) {
        if (!f.SourceToolUseID.empty()) NoteUse(call_last_use_, f.SourceToolUseID, line);
        return;
      }
      for (const std::string& id : f.ToolResultIDs) NoteUse(call_last_use_, id, line);
    } else if (f.Type == "attachment") {
      if (f.AttachmentType == "hook_success" && f.AttachmentHookEvent == "PostToolUse") {
        const std::string& id = f.AttachmentToolUseID;
        if (!id.empty()) {
          NoteUse(call_last_use_, id, line);
          NoteUse(result_last_use_, id, line);
        }
      }
    }
  }

  void EndPlan() {
    const std::optional<mo::Time>& t = earliest_new_ ? earliest_new_ : earliest_all_;
    if (t) {
      fallback_time_ = mo::FormatTimestamp(t->ToTimePoint());
    } else if (ref_.ModTimeUnixMS >= 1) {
      fallback_time_ = mo::FormatTimestamp(
          std::chrono::system_clock::time_point(std::chrono::milliseconds(ref_.ModTimeUnixMS)));
    }
    // Each response gives at most one plan: room for all of them at once.
    plans_.reserve(plans_.size() + responses_.size());
    for (auto& [digest, resp] : responses_) SettleResponse(digest, resp);
    responses_ = {};
    std::sort(plans_.begin(), plans_.end(),
              [](const UsagePlan& a, const UsagePlan& b) { return a.line < b.line; });
  }

  // ---- second walk ----

  std::vector<MappedEvent>& Map(const Record& r) {
    events_.clear();
    record_time_.clear();
    if (auto t = RecordTime(r.Entry.Timestamp))
      record_time_ = mo::FormatTimestamp(t->ToTimePoint());
    // Plans of earlier lines are spent; a refusal only asks about this line on.
    while (next_plan_ < plans_.size() && plans_[next_plan_].line < r.Line) ++next_plan_;
    const Entry& e = r.Entry;
    bool is_new = last_line_ < r.Line;
    if (is_new && !started_ && produced_ == 0 && !e.SessionID.empty()) EmitStarted(r);
    if (!Blank(e.PromptID)) prompt_id_ = Trim(e.PromptID);
    if (e.Type == "user") {
      ConsumeUser(is_new, r);
    } else if (e.Type == "assistant") {
      ConsumeAssistant(is_new, r);
    } else if (e.Type == "summary" && is_new) {
      EmitSummary(r);
    } else if (e.Type == "attachment" && is_new) {
      ConsumeAttachment(r);
    }
    for (const auto& id : releases_) ReleaseNow(id, r.Line);
    releases_.clear();
    produced_ += events_.size();
    return events_;
  }

  int64_t RetryFromAtOrAfter(int64_t line) const {
    int64_t best = 0;
    auto it = std::lower_bound(plans_.begin(), plans_.end(), line,
                               [](const UsagePlan& p, int64_t l) { return p.line < l; });
    for (; it != plans_.end(); ++it) {
      if (it->retry_from > 0 && (best == 0 || it->retry_from < best)) best = it->retry_from;
    }
    return best;
  }

 private:
  // ---- usage planning ----

  void PlanUsage(int64_t line, const PlanFacts& f, bool is_new) {
    const auto& usage = f.Usage;
    if (!usage) return;
    std::string key = ResponseKeyOf(f.MessageID, f.RequestID);
    if (key.empty()) {
      // Its own response: reported whole when new, never deduplicated.
      if (is_new) plans_.push_back({line, detail::PackedUsage::Pack(*usage), false, line});
      return;
    }
    const detail::ResponseDigest digest = detail::DigestResponseKey(key);
    Response& resp = responses_[digest];
    detail::PackedUsage packed = detail::PackedUsage::Pack(*usage);
    int64_t out = packed.OutputTokens();
    if (!is_new) {
      if (!resp.has_counted || out >= resp.counted.OutputTokens()) {
        resp.counted = packed;
        resp.has_counted = true;
      }
      return;
    }
    if (!resp.counted_settled) SettleCounted(resp, digest);
    if (resp.first_new_line == 0) resp.first_new_line = line;
    if (resp.first_growth_line == 0 && resp.has_counted && out > resp.counted.OutputTokens()) {
      resp.first_growth_line = line;
    }
    if (resp.has_best && resp.best.OutputTokens() >= out) {
      // Equal output: the later figures, at the first record's place.
      if (resp.best.OutputTokens() == out) resp.best = packed;
      return;
    }
    resp.best = packed;
    resp.has_best = true;
    resp.best_line = line;
  }

  // Takes in what an earlier transcript of the pass reported.
  void SettleCounted(Response& resp, const detail::ResponseDigest& digest) {
    resp.counted_settled = true;
    if (ledger_ == nullptr) return;
    auto seen = ledger_->FindDigest(digest);
    if (!seen) return;
    if (!resp.has_counted || resp.counted.OutputTokens() < seen->OutputTokens()) {
      resp.counted = *seen;
      resp.has_counted = true;
    }
  }

  // Turns one response into its plan and tells the ledger what was counted
  // and what this transcript reports. The ledger is keyed by digest, so the
  // response is looked up by digest here too.
  void SettleResponse(const detail::ResponseDigest& digest, Response& resp) {
    if (!resp.counted_settled && ledger_ != nullptr) {
      if (auto seen = ledger_->FindDigest(digest)) {
        if (!resp.has_counted || resp.counted.OutputTokens() < seen->OutputTokens()) {
          resp.counted = *seen;
          resp.has_counted = true;
        }
      }
    }
    if (resp.has_best) {
      UsagePlan plan;
      plan.line = resp.best_line;
      plan.retry_from = resp.first_new_line;
      if (!resp.has_counted) {
        plan.usage = resp.best;
        plans_.push_back(plan);
      } else if (resp.best.OutputTokens() > resp.counted.OutputTokens()) {
        plan.usage =
            detail::PackedUsage::Pack(UsageDelta(resp.best.Unpack(), resp.counted.Unpack()));
        plan.delta = true;
        if (resp.first_growth_line > 0) plan.retry_from = resp.first_growth_line;
        plans_.push_back(plan);
      }
    }
    if (ledger_ != nullptr) {
      if (resp.has_counted) ledger_->RaiseDigest(digest, resp.counted);
      if (resp.has_best) ledger_->RaiseDigest(digest, resp.best);
    }
  }

  // ---- memories ----

  // The last-use tables are keyed by a hash of the id: two ids that share a
  // hash only keep their memories a little longer, never shorter.
  static uint64_t IdHash(std::string_view id) { return std::hash<std::string_view>{}(id); }
  static void NoteUse(std::unordered_map<uint64_t, int64_t>& table, std::string_view id,
                      int64_t line) {
    int64_t& last = table[IdHash(id)];
    last = std::max(last, line);
  }
  bool CallNeededAfter(const std::string& id, int64_t line) const {
    auto it = call_last_use_.find(IdHash(id));
    return it != call_last_use_.end() && it->second > line;
  }
  bool ResultNeededAfter(const std::string& id, int64_t line) const {
    auto it = result_last_use_.find(IdHash(id));
    return it != result_last_use_.end() && it->second > line;
  }
  // Drops the memories of `id` once the line of their last use is mapped;
  // done when the whole record is, since later blocks of it may look them up.
  void Release(const std::string& id) { releases_.push_back(id); }
  void ReleaseNow(const std::string& id, int64_t line) {
    uint64_t h = IdHash(id);
    if (auto it = call_last_use_.find(h); it != call_last_use_.end() && it->second <= line) {
      call_last_use_.erase(it);
      tool_calls_.erase(id);
    }
    if (auto it = result_last_use_.find(h); it != result_last_use_.end() && it->second <= line) {
      result_last_use_.erase(it);
      tool_results_.erase(id);
    }
  }
  const ToolCall* FindCall(const std::string& id) const {
    auto it = tool_calls_.find(id);
    return it == tool_calls_.end() ? nullptr : &it->second;
  }

  // ---- common fields ----

  // Builds the event in place at the end of the record's events, so the
  // large record is never moved on its way out. The constructor's fixed part
  // (host, user, vendor, the time of mapping) is made once per transcript
  // and copied: constructing it asks the system for the host name each time.
  mo::Event& Base(std::string action, std::string category, std::string severity,
                  std::string message, const Record& r) {
    const Entry& e = r.Entry;
    if (!prototype_) {
      prototype_ = mo::NewEvent("", "", "",
                                mo::HarnessInfo{.name = "claude_code", .collection_method = "poll"},
                                "", "", "local", std::nullopt, "observed");
    }
    // Copied straight into its slot, not built empty and then assigned.
    MappedEvent& slot = events_.emplace_back(std::string(), r.Line, *prototype_);
    mo::Event& ev = slot.Event;
    ev.event.action = std::move(action);
    ev.event.category = std::move(category);
    ev.severity = severity.empty() ? mo::Severity("info") : mo::Severity(std::move(severity));
    ev.message = std::move(message);
    if (!record_time_.empty()) {
      ev.timestamp = record_time_;
    } else if (!fallback_time_.empty()) {
      ev.timestamp = fallback_time_;
    }
    mo::SessionInfo& session = ev.session.emplace();
    session.id = e.SessionID.empty() ? ref_.ID : e.SessionID;
    session.working_directory = e.CWD.empty() ? ref_.ProjectPath : e.CWD;
    ev.repository = session.working_directory;
    if (!Blank(e.GitBranch)) {
      ev.branch = e.GitBranch;
    } else if (ref_.Index && !Blank(ref_.Index->gitBranch)) {
      ev.branch = ref_.Index->gitBranch;
    }
    const std::string& model = StrRef(&e.Message, "model");
    if (!model.empty()) {
      // A transcript names one model on most of its entries: its normal
      // form is worked out when the name changes.
      if (model != model_text_) {
        model_name_ = NormalizeModelName(model);
        model_text_ = model;
      }
      ev.model = model_name_;
    }
    if (e.IsSidechain || ref_.IsSidechain) {
      mo::GenAIInfo add;
      add.agent = AgentInfo(r);
      MergeGenAI(ev, std::move(add));
    }
    if (Lower(Trim(e.Entrypoint)) == "orca") ev.user_agent = mo::UserAgentInfo{.name = "Orca"};
    mo::SetPromptID(&ev, prompt_id_);
    return ev;
  }

  // Drops the event Base just started (its text turned out to give nothing).
  void Discard() { events_.pop_back(); }

  mo::GenAIAgentInfo AgentInfo(const Record& r) const {
    mo::GenAIAgentInfo a;
    a.id = !Blank(r.Entry.AgentID) ? r.Entry.AgentID : (!Blank(ref_.ID) ? ref_.ID : "");
    if (ref_.Meta) {
      a.name = ref_.Meta->agentType;
      a.description = ref_.Meta->description;
    }
    if (a.name.empty() && !r.Entry.AttributionAgent.empty()) a.name = r.Entry.AttributionAgent;
    return a;
  }

  Value Raw(const Record& r) const {
    std::vector<json::Member> m;
    m.reserve(7);
    m.push_back({"source_path", Value::String(ref_.Path)});
    m.push_back({"line", Value::Int(r.Line)});
    m.push_back({"version", Value::String(r.Entry.Version)});
    m.push_back({"entrypoint", Value::String(r.Entry.Entrypoint)});
    m.push_back({"user_type", Value::String(r.Entry.UserType)});
    m.push_back({"is_sidechain", Value::Bool(r.Entry.IsSidechain || ref_.IsSidechain)});
    if (!ref_.ParentSessionID.empty()) {
      m.push_back({"parent_session_id", Value::String(ref_.ParentSessionID)});
    }
    return Value::Object(std::move(m));
  }

  std::string Coordinate(const Record& r) const {
    if (!Blank(r.Entry.UUID)) return r.Entry.UUID;
    return ref_.Path + ":" + std::to_string(r.Line);
  }

  // Names the event Base started last.
  void Append(const Record& r, std::string_view part) {
    MappedEvent& slot = events_.back();
    std::string name = Coordinate(r);
    name += ':';
    name += part;
    slot.DedupID = ClaudeEventID(name);
    slot.Event.event.id = slot.DedupID;
  }

  void ApplyResponse(mo::Event& ev, const Record& r) const {
    const std::string& id = StrRef(&r.Entry.Message, "id");
    if (id.empty()) return;
    if (!ev.gen_ai) ev.gen_ai.emplace();
    ev.gen_ai->response = mo::GenAIResponseInfo{.id = id, .model = Str(&r.Entry.Message, "model")};
  }

  // ---- conversation ----

  void EmitStarted(const Record& r) {
    mo::Event& ev = Base("session.started", "session", "info", "Claude Code session started", r);
    ev.raw["claude_session"] = Raw(r);
    Append(r, "session.started");
  }

  void EmitPrompt(const Record& r, std::string text) {
    mo::Event& ev =
        Base("prompt.submitted", "prompt", "info", "Prompt submitted to Claude Code", r);
    ev.content = mo::RetainedContent(text, 2048);
    auto marker = mo::ParseHandoffMarker(text);
    mo::GenAIInfo add;
    add.input = mo::GenAIInputInfo{.messages = OneMessage("user", "text", text)};
    MergeGenAI(ev, std::move(add));
    ev.prompt = mo::PromptInfo{.id = prompt_id_, .text = std::move(text)};
    Append(r, "prompt");
    if (marker) {
      mo::Event& h = Base("session.handoff", "session", "info",
                          "Session continued from a " + marker->harness + " session", r);
      h.handoff = mo::HandoffInfo{.source_harness = marker->harness,
                                  .source_session_id = marker->session_id};
      Append(r, "handoff");
    }
  }

  void EmitOutput(const Record& r, std::string action, std::string message, std::string_view part,
                  std::string_view type, std::string text) {
    mo::Event& ev = Base(std::move(action), "agent", "info", std::move(message), r);
    ev.content = mo::RetainedContent(text, 2048);
    mo::GenAIInfo add;
    add.output = mo::GenAIOutputInfo{.messages = OneMessage("assistant", type, std::move(text))};
    MergeGenAI(ev, std::move(add));
    ApplyResponse(ev, r);
    Append(r, part);
  }

  void EmitSummary(const Record& r) {
    std::string text = Str(&r.Entry.Message, "summary");
    if (text.empty()) text = Str(&r.Entry.Message, "content");
    if (text.empty()) return;
    mo::Event& ev =
        Base("session.summary", "session", "info", "Claude Code session summary observed", r);
    ev.content = mo::RetainedContent(text, 2048);
    Value raw = Value::Object();
    raw.Set("summary", Value::String(std::move(text)));
    ev.raw["claude_session"] = std::move(raw);
    Append(r, "summary");
  }

  void ConsumeUser(bool is_new, const Record& r) {
    if (r.Entry.IsMeta) {
      if (is_new) ConsumeExpansion(r);
      typed_.reset();
      return;
    }
    const Value* content = r.Entry.Message.is_object() ? r.Entry.Message.Find("content") : nullptr;
    typed_ = ParseTypedCommand(content);
    if (content == nullptr) return;
    if (content->is_string()) {
      std::string text = CleanUserText(content->text());
      if (is_new && !text.empty()) EmitPrompt(r, std::move(text));
      return;
    }
    if (!content->is_array()) return;
    std::vector<std::string> texts;
    const auto& items = content->items();
    for (size_t j = 0; j < items.size(); ++j) {
      const Value& block = items[j];
      if (!block.is_object()) continue;
      const std::string& type = StrRef(&block, "type");
      if (type == "text") {
        std::string t = CleanUserText(StrRef(&block, "text"));
        if (!t.empty()) texts.push_back(std::move(t));
      } else if (type == "image" || type == "document") {
        if (is_new) EmitAttachedMedia(j, block, r);
      } else if (type == "tool_result") {
        const std::string& id = StrRef(&block, "tool_use_id");
        if (!id.empty() && ResultNeededAfter(id, r.Line)) {
          const Value* c = block.Find("content");
          tool_results_[id] = c != nullptr ? *c : Value();
        }
        if (is_new) {
          EmitToolResult(j, block, r);
          Release(id);
        }
      }
    }
    if (!is_new) return;
    std::string text = Joined(texts);
    if (!text.empty()) EmitPrompt(r, std::move(text));
  }

  void ConsumeAssistant(bool is_new, const Record& r) {
    typed_.reset();
    std::vector<std::string> texts;
    std::vector<std::string> reasoning;
    const Value* content = List(&r.Entry.Message, "content");
    if (content != nullptr) {
      const auto& items = content->items();
      for (size_t k = 0; k < items.size(); ++k) {
        const Value& block = items[k];
        if (!block.is_object()) continue;
        const std::string& type = StrRef(&block, "type");
        if (type == "text") {
          std::string t = Trim(StrRef(&block, "text"));
          if (!t.empty()) texts.push_back(std::move(t));
        } else if (type == "thinking") {
          std::string t = Trim(StrRef(&block, "thinking"));
          if (StrRef(&block, "thinking").empty()) t = Trim(StrRef(&block, "text"));
          if (!t.empty()) reasoning.push_back(std::move(t));
        } else if (type == "tool_use") {
          const std::string& id = StrRef(&block, "id");
          const std::string& name = StrRef(&block, "name");
          const Value* input = Obj(&block, "input");
          if (!id.empty() && CallNeededAfter(id, r.Line)) {
            ToolCall& call = tool_calls_[id];
            call.ID = id;
            call.Name = name;
            if (input != nullptr) {
              call.Input = *input;
            } else {
              call.Input.reset();
            }
          }
          if (is_new) EmitToolInvoked(k, id, name, input, r);
        }
      }
    }
    if (!is_new) return;
    if (std::string t = Joined(texts); !t.empty()) {
      EmitOutput(r, "agent.message", "Claude Code assistant message", "agent.message", "text",
                 std::move(t));
    }
    if (std::string t = Joined(reasoning); !t.empty()) {
      EmitOutput(r, "agent.reasoning", "Claude Code reasoning observed", "agent.reasoning",
                 "reasoning", std::move(t));
    }
    if (next_plan_ < plans_.size() && plans_[next_plan_].line == r.Line) {
      EmitUsage(plans_[next_plan_], r);
    }
  }

  // ---- tools ----

  void EmitToolInvoked(size_t k, const std::string& id, const std::string& name, const Value* input,
                       const Record& r) {
    if (name.empty()) return;
    mo::Event& ev = Base("tool.invoked", "tool", "info", "Claude Code tool invocation observed", r);
    mo::ToolInfo& tool = ev.tool.emplace();
    tool.name = name;
    mo::GenAIInfo add;
    mo::GenAIToolInfo& gt = add.tool.emplace();
    gt.name = name;
    mo::GenAIToolCallInfo& call = gt.call.emplace();
    call.id = id;
    if (input != nullptr) call.arguments = *input;
    MergeGenAI(ev, std::move(add));
    if (std::string cmd = CommandLineOf(name, input); !cmd.empty()) tool.command = std::move(cmd);
    if (std::string path = PathFromTool(input); !path.empty()) tool.path = std::move(path);
    auto [server, mcp_tool] = detail::MCPFromToolName(name);
    if (!server.empty() || !mcp_tool.empty()) {
      ev.event.action = "mcp.tool_invoked";
      ev.event.category = "mcp";
      mo::MCPInfo& mcp = ev.mcp.emplace();
      mcp.server = std::move(server);
      mcp.tool = std::move(mcp_tool);
    }
    Append(r, "tool.invoked." + std::to_string(k));
  }

  void EmitToolResult(size_t j, const Value& block, const Record& r) {
    const std::string& id = StrRef(&block, "tool_use_id");
    const ToolCall* known = FindCall(id);
    ToolCall unknown;
    if (known == nullptr) unknown.ID = id;
    const ToolCall& call = known != nullptr ? *known : unknown;
    std::string text = detail::ToolResultText(block.Find("content"));
    const Value* err = block.Find("is_error");
    bool is_error = err != nullptr && err->is_bool() && err->AsBool();
    std::string severity = is_error ? "medium" : "info";
    const Value* input = InputOf(call);
    std::string path;
    if (detail::IsShellCommandTool(call.Name)) {
      std::string cmd = CommandLineOf(call.Name, input);
      mo::Event& ev =
          Base("command.executed", "command", severity, "Claude Code command completed", r);
      mo::CommandInfo& command = ev.command.emplace();
      command.command = cmd;
      command.output = text;
      ev.tool = mo::ToolInfo{.name = call.Name, .command = std::move(cmd)};
    } else if (IsFileToolName(call.Name) && !(path = PathFromTool(input)).empty()) {
      mo::Event& ev =
          Base(FileAction(call.Name), "file", severity, "Claude Code file activity observed", r);
      mo::FileInfo& file = ev.file.emplace();
      file.path = path;
      file.operation = FileOperation(call.Name);
      file.language = detail::LanguageForPath(path);
      ev.tool = mo::ToolInfo{.name = call.Name, .path = std::move(path)};
    } else {
      mo::Event& ev = Base(is_error ? "tool.failed" : "tool.completed", "tool", severity,
                           "Claude Code tool completed", r);
      ev.tool = mo::ToolInfo{.name = call.Name};
    }
    mo::Event& ev = events_.back().Event;
    // A result's gen_ai holds only the tool call: no agent, even in a sidechain.
    mo::GenAIInfo& g = ev.gen_ai.emplace();
    mo::GenAIToolInfo& gt = g.tool.emplace();
    gt.name = call.Name;
    mo::GenAIToolCallInfo& gc = gt.call.emplace();
    gc.id = call.ID;
    if (input != nullptr) gc.arguments = *input;
    gc.result_text = text;
    gc.result = Value::String(std::move(text));
    Append(r, "tool.result." + std::to_string(j));
  }

  // ---- usage ----

  void EmitUsage(const UsagePlan& plan, const Record& r) {
    mo::Event& ev = Base("token.usage", "metric", "info", "Claude Code token usage observed", r);
    mo::GenAIInfo add;
    add.usage = plan.usage.Unpack();
    MergeGenAI(ev, std::move(add));
    ApplyResponse(ev, r);
    // The response's name: its key, or the record itself for a response
    // without a message id.
    std::string name = ResponseKey(r.Entry);
    if (name.empty()) name = Coordinate(r);
    name += ":usage";
    if (plan.delta) name += ":" + Coordinate(r);
    MappedEvent& slot = events_.back();
    slot.DedupID = ClaudeEventID(name);
    slot.Event.event.id = slot.DedupID;
    slot.RetryFrom = plan.retry_from;
  }

  // ---- context: attachments, media, command expansions ----

  // Starts a context event; false (and nothing kept) when no text applies.
  bool ContextEvent(std::string_view kind, std::span<const std::string> texts,
                    std::string_view raw_key, Value raw_value, const Record& r,
                    std::string message = "Claude Code context exposed to the model") {
    mo::Event& ev = Base("session.context", "session", "info", std::move(message), r);
    if (!mo::ApplyContext(ev, kind, "transcript", texts)) {
      Discard();
      return false;
    }
    ev.raw["claude_session"] = Raw(r);
    ev.raw[std::string(raw_key)] = std::move(raw_value);
    return true;
  }

  void EmitContextEvent(std::string_view name, std::string_view kind,
                        std::span<const std::string> texts, Value raw_value, const Record& r,
                        std::string_view raw_key) {
    if (!ContextEvent(kind, texts, raw_key, std::move(raw_value), r)) return;
    Append(r, "session.context:" + std::string(name));
  }

  void EmitContext(std::string_view name, std::string_view kind, std::span<const std::string> texts,
                   Value raw_value, const Record& r) {
    raw_value.Set("type", Value::String(Str(&r.Entry.Attachment, "type")));
    EmitContextEvent(name, kind, texts, std::move(raw_value), r, "claude_attachment");
  }

  void ConsumeAttachment(const Record& r) {
    const Value* a = &r.Entry.Attachment;
    if (!a->is_object()) return;
    const std::string& type = StrRef(a, "type");
    auto one = [](std::string s) { return std::vector<std::string>{std::move(s)}; };
    if (type == "file") {
      const Value* file = Obj(Obj(a, "content"), "file");
      Value raw = Value::Object();
      raw.Set("path",
              Value::String(FirstNonBlank({StrRef(file, "filePath"), StrRef(a, "filename")})));
      EmitContext("file", "attached_file", one(Str(file, "content")), std::move(raw), r);
    } else if (type == "instructions") {
      const Value* files = List(a, "files");
      if (files == nullptr) return;
      const auto& items = files->items();
      for (size_t i = 0; i < items.size(); ++i) {
        const Value& f = items[i];
        if (!f.is_object()) continue;
        Value raw = Value::Object();
        raw.Set("path", Value::String(Str(&f, "path")));
        raw.Set("scope", Value::String(Str(&f, "type")));
        raw.Set("reason", Value::String(Str(a, "reason")));
        EmitContext("instructions." + std::to_string(i), "instructions", one(Str(&f, "content")),
                    std::move(raw), r);
      }
    } else if (type == "nested_memory") {
      const Value* content = Obj(a, "content");
      Value raw = Value::Object();
      raw.Set("path", Value::String(FirstNonBlank({StrRef(a, "path"), StrRef(content, "path")})));
      raw.Set("scope", Value::String(Str(content, "type")));
      raw.Set("is_rule", Value::Bool(IsTrue(content, "isRule")));
      EmitContext("nested_memory", "instructions", one(Str(content, "content")), std::move(raw), r);
    } else if (type == "session_context") {
      const Value* context = Obj(a, "context");
      std::vector<const json::Member*> members;
      if (context != nullptr) {
        for (const auto& m : context->members()) members.push_back(&m);
      }
      std::stable_sort(
          members.begin(), members.end(),
          [](const json::Member* x, const json::Member* y) { return x->key < y->key; });
      std::vector<std::string> texts;
      std::vector<Value> sections;
      for (const json::Member* m : members) {
        texts.push_back(m->value.is_string() ? m->value.text() : "");
        sections.push_back(Value::String(m->key));
      }
      Value raw = Value::Object();
      raw.Set("sections", Value::Array(std::move(sections)));
      EmitContext("session_context", "workspace_state", texts, std::move(raw), r);
    } else if (type == "agent_listing_delta") {
      Value raw = Value::Object();
      raw.Set("is_initial", Value::Bool(IsTrue(a, "isInitial")));
      EmitContext("agent_listing_delta", "agent_listing", TextList(a->Find("addedLines")),
                  std::move(raw), r);
    } else if (type == "mcp_instructions_delta") {
      std::vector<Value> servers;
      for (auto& s : TextList(a->Find("addedNames")))
        servers.push_back(Value::String(std::move(s)));
      Value raw = Value::Object();
      raw.Set("servers", Value::Array(std::move(servers)));
      EmitContext("mcp_instructions_delta", "mcp_instructions", TextList(a->Find("addedBlocks")),
                  std::move(raw), r);
    } else if ((type == "hook_success" && IsContextHookEvent(StrRef(a, "hookEvent"))) ||
               type == "hook_additional_context") {
      EmitContext(type, "hook_output", TextList(a->Find("content")), HookRaw(a), r);
    } else if (type == "hook_blocking_error") {
      EmitContext("hook_blocking_error", "hook_output",
                  one(Str(Obj(a, "blockingError"), "blockingError")), HookRaw(a), r);
    } else if (type == "hook_success") {
      EmitReplacedToolOutput(a, r);
    } else if (type == "skill_listing") {
      EmitSkillListing(a, r);
    }
  }

  static Value HookRaw(const Value* a) {
    Value raw = Value::Object();
    raw.Set("hook_event", Value::String(Str(a, "hookEvent")));
    raw.Set("hook_name", Value::String(Str(a, "hookName")));
    return raw;
  }

  // A post-tool hook that replaced a tool's output: context naming the call.
  void EmitReplacedToolOutput(const Value* a, const Record& r) {
    if (StrRef(a, "hookEvent") != "PostToolUse") return;
    const std::string& id = StrRef(a, "toolUseID");
    auto finish = [&] { Release(id); };
    auto stdout_value = json::Parse(StrRef(a, "stdout"));
    if (!stdout_value || !stdout_value->is_object()) return finish();
    const Value* hso = FindFold(&*stdout_value, "hookSpecificOutput");
    if (hso != nullptr && !hso->is_object()) return finish();
    const ToolCall* call = FindCall(id);
    const Value* replacement = FindFold(hso, "updatedToolOutput");
    if ((replacement == nullptr || replacement->is_null()) && call != nullptr &&
        call->Name.starts_with("mcp__")) {
      replacement = FindFold(hso, "updatedMCPToolOutput");
    }
    if (replacement == nullptr || replacement->is_null()) return finish();
    auto recorded = tool_results_.find(id);
    std::string text =
        detail::ToolResultText(recorded == tool_results_.end() ? nullptr : &recorded->second);
    if (text.empty()) text = detail::ToolResultText(replacement);
    Value raw = Value::Object();
    raw.Set("type", Value::String(Str(a, "type")));
    raw.Set("hook_event", Value::String("PostToolUse"));
    raw.Set("hook_name", Value::String(Str(a, "hookName")));
    raw.Set("replaced_tool_output", Value::Bool(true));
    std::array<std::string, 1> texts = {text};
    if (ContextEvent("hook_output", texts, "claude_attachment", std::move(raw), r)) {
      mo::Event& ev = events_.back().Event;
      if (!ev.gen_ai) ev.gen_ai.emplace();
      mo::GenAIToolInfo& gt = ev.gen_ai->tool.emplace();
      gt.name = call != nullptr ? call->Name : "";
      mo::GenAIToolCallInfo& gc = gt.call.emplace();
      gc.id = id;
      if (call != nullptr && call->Input) gc.arguments = *call->Input;
      gc.result_text = text;
      gc.result = Value::String(std::move(text));
      Append(r, "session.context:hook_success");
    }
    finish();
  }

  void EmitSkillListing(const Value* a, const Record& r) {
    std::vector<std::string> names;
    if (const Value* list = List(a, "names")) {
      for (const auto& item : list->items()) {
        if (item.is_string()) names.push_back(item.text());
      }
    }
    std::string text = detail::ToolResultText(a->Find("content"));
    mo::SkillListing listing = mo::ParseSkillListing("transcript", text, names);
    if (listing.entries.empty()) return;
    mo::Event& ev = Base("session.context", "session", "info",
                         "Claude Code skill listing exposed to the model", r);
    listing.Apply(ev, 2048);
    Value raw = Value::Object();
    raw.Set("type", Value::String("skill_listing"));
    if (const Value* v = a->Find("isInitial")) raw.Set("is_initial", *v);
    if (const Value* v = a->Find("skillCount")) raw.Set("skill_count", *v);
    ev.raw["claude_session"] = Raw(r);
    ev.raw["claude_attachment"] = std::move(raw);
    Append(r, "session.context:skill_listing");
  }

  void EmitAttachedMedia(size_t j, const Value& block, const Record& r) {
    mo::Event& ev =
        Base("session.context", "session", "info", "Claude Code context exposed to the model", r);
    Value attachment;
    if (auto texts = DocumentText(block)) {
      if (!mo::ApplyContext(ev, "attached_file", "transcript", *texts)) return Discard();
      const Value* source = Obj(&block, "source");
      std::string joined;
      for (size_t i = 0; i < texts->size(); ++i) {
        if (i > 0) joined += '\n';
        joined += (*texts)[i];
      }
      attachment = MediaSummary(mo::DecodeMedia(joined, StrRef(source, "media_type")));
      attachment.Set("source_type", Value::String(Str(source, "type")));
    } else {
      auto media = detail::BlockMedia(block);
      if (!media) return Discard();
      ApplyAttachedMedia(ev, *media);
      attachment = MediaSummary(*media);
    }
    attachment.Set("type", Value::String(Str(&block, "type")));
    ev.raw["claude_session"] = Raw(r);
    ev.raw["claude_attachment"] = std::move(attachment);
    Append(r, "session.context:media." + std::to_string(j));
  }

  void ConsumeExpansion(const Record& r) {
    const Value* content = r.Entry.Message.is_object() ? r.Entry.Message.Find("content") : nullptr;
    std::vector<std::string> texts = ContentTexts(content);
    Value desc = Value::Object();
    if (texts.size() >= 2 && CommandTagBlock(texts[0])) {
      std::string tags = std::move(texts[0]);
      texts.erase(texts.begin());
      auto name = detail::TagText(tags, "command-name");
      if (name && !name->empty()) {
        desc.Set("command", Value::String(WithoutLeadingSlash(std::move(*name))));
        desc.Set("via", Value::String("preloaded"));
        if (auto args = detail::TagText(tags, "command-args"); args && !args->empty()) {
          desc.Set("args", Value::String(std::move(*args)));
        }
      }
    } else if (!r.Entry.SourceToolUseID.empty()) {
      const std::string& id = r.Entry.SourceToolUseID;
      const ToolCall* call = FindCall(id);
      desc.Set("via", Value::String("tool"));
      desc.Set("tool_use_id", Value::String(id));
      if (call != nullptr && !call->Name.empty()) desc.Set("tool", Value::String(call->Name));
      const Value* input = call != nullptr ? InputOf(*call) : nullptr;
      std::string name = StrRef(input, "skill");
      std::string rest;
      if (name.empty()) {
        std::string command = Trim(StrRef(input, "command"));
        size_t ws = command.find_first_of(" \t\n\r\v\f");
        if (ws == std::string::npos) {
          name = std::move(command);
        } else {
          name = command.substr(0, ws);
          rest = Trim(std::string_view(command).substr(ws));
        }
      }
      name = WithoutLeadingSlash(std::move(name));
      if (!name.empty()) desc.Set("command", Value::String(std::move(name)));
      if (const std::string& args = StrRef(input, "args"); !args.empty()) {
        desc.Set("args", Value::String(args));
      } else if (!rest.empty()) {
        desc.Set("args", Value::String(std::move(rest)));
      }
      Release(id);
    } else if (typed_) {
      desc.Set("command", Value::String(typed_->name));
      desc.Set("via", Value::String("typed"));
      if (!typed_->args.empty()) desc.Set("args", Value::String(typed_->args));
    } else {
      return;
    }
    if (const Value* command = desc.Find("command"); command != nullptr && command->is_string()) {
      auto [server, prompt] = detail::MCPFromToolName(command->text());
      if (!server.empty()) {
        desc.Set("mcp_server", Value::String(std::move(server)));
        desc.Set("mcp_prompt", Value::String(std::move(prompt)));
      }
    }
    EmitContextEvent("expansion", "instructions", texts, std::move(desc), r, "claude_command");
  }

  const SessionRef& ref_;
  int64_t last_line_;
  bool started_;
  ResponseLedger* ledger_;

  // First walk.
  std::optional<mo::Time> earliest_new_;
  std::optional<mo::Time> earliest_all_;
  std::unordered_map<detail::ResponseDigest, Response, detail::ResponseDigestHash> responses_;
  std::unordered_map<uint64_t, int64_t> call_last_use_;    // by IdHash
  std::unordered_map<uint64_t, int64_t> result_last_use_;  // by IdHash

  // Second walk.
  std::optional<mo::Event> prototype_;
  std::string model_text_;  // the model name Base normalised last, and its normal form
  std::string model_name_;
  std::string fallback_time_;
  std::string record_time_;       // the current record's own timestamp, formatted
  std::vector<UsagePlan> plans_;  // by line once planning ended
  size_t next_plan_ = 0;
  std::vector<MappedEvent> events_;  // of the current record
  size_t produced_ = 0;
  std::unordered_map<std::string, ToolCall> tool_calls_;
  std::unordered_map<std::string, Value> tool_results_;
  std::vector<std::string> releases_;
  std::string prompt_id_;
  std::optional<TypedCommand> typed_;
};

SessionMapper::SessionMapper(const SessionRef& ref, int64_t last_line, bool started,
                             ResponseLedger* ledger)
    : impl_(std::make_unique<Impl>(ref, last_line, started, ledger)) {}
SessionMapper::~SessionMapper() = default;
void SessionMapper::Plan(const Record& record) {
  impl_->Plan(record.Line, detail::PlanFactsOf(record.Entry));
}

void SessionMapper::Plan(int64_t line, const PlanFacts& facts) { impl_->Plan(line, facts); }
void SessionMapper::EndPlan() { impl_->EndPlan(); }
std::vector<MappedEvent>& SessionMapper::Map(const Record& record) { return impl_->Map(record); }
int64_t SessionMapper::RetryFromAtOrAfter(int64_t line) const {
  return impl_->RetryFromAtOrAfter(line);
}

// Open addressing over indexes into chunked entries; each entry's figures
// are the last record in `packed` written for it.
struct ResponseLedger::Table {
  struct Entry {
    detail::ResponseDigest digest;
    uint64_t at = 0;  // offset of the entry's figures in `packed`
  };
  static constexpr uint32_t kEmpty = UINT32_MAX;
  size_t memory_entries = ResponseLedger::kMemoryEntries;
  // The responses moved to disk, each time the memory table fills; the
  // memory table holds the newer ones and is read first. `file_failed`: the
  // file could not be made or written, and everything stays in memory.
  std::unique_ptr<detail::ResponseSlotFile> file;
  bool file_failed = false;
  size_t on_file = 0;            // responses the file holds that the memory does not
  std::optional<Error> failure;  // the file could not be read back

  void Unreadable() {
    if (!failure)
      failure = errors::Errorf("read the pass's response ledger back from its temporary file");
  }
  std::deque<Entry> entries;
  std::vector<uint32_t> slots = std::vector<uint32_t>(64, kEmpty);
  std::string packed;

  static size_t Hash(const detail::ResponseDigest& d) { return detail::ResponseDigestHash{}(d); }

  // Moves the memory table's responses (none of which the file holds) to
  // the file, made on the first move. The memory table stays as it is when
  // no file can be made or the file fails; it is then not tried again.
  void Spill() {
    if (file_failed) return;
    if (file == nullptr) {
      // TMPDIR, or /tmp; a TMPDIR naming no folder keeps the ledger in memory.
      std::error_code ec;
      std::filesystem::path dir = std::filesystem::temp_directory_path(ec);
      if (!ec) file = detail::ResponseSlotFile::Create(dir, 4 * entries.size());
      if (file == nullptr) {
        file_failed = true;
        return;
      }
    }
    std::vector<detail::ResponseSlotFile::Fresh> fresh;
    fresh.reserve(entries.size());
    for (const Entry& e : entries) fresh.emplace_back(e.digest, Read(e.at));
    if (!file->AddFresh(fresh)) {
      // What reached the file is also still here, and read first.
      file_failed = true;
      return;
    }
    on_file += entries.size();
    entries = {};
    slots = std::vector<uint32_t>(64, kEmpty);
    packed = {};
  }

  // The slot holding `digest`, or the empty slot where it would go.
  size_t Probe(const detail::ResponseDigest& digest) const {
    const size_t mask = slots.size() - 1;
    for (size_t i = Hash(digest) & mask;; i = (i + 1) & mask) {
      if (slots[i] == kEmpty || entries[slots[i]].digest == digest) return i;
    }
  }

  void Grow() {
    std::vector<uint32_t> bigger(slots.size() * 2, kEmpty);
    const size_t mask = bigger.size() - 1;
    for (uint32_t index : slots) {
      if (index == kEmpty) continue;
      size_t i = Hash(entries[index].digest) & mask;
      while (bigger[i] != kEmpty) i = (i + 1) & mask;
      bigger[i] = index;
    }
    slots = std::move(bigger);
  }

  static void PutVarint(std::string& out, uint64_t v) {
    while (v >= 0x80) {
      out.push_back(static_cast<char>((v & 0x7F) | 0x80));
      v >>= 7;
    }
    out.push_back(static_cast<char>(v));
  }
  static uint64_t GetVarint(const char*& p) {
    uint64_t v = 0;
    for (int shift = 0;; shift += 7) {
      const auto b = static_cast<unsigned char>(*p++);
      v |= static_cast<uint64_t>(b & 0x7F) << shift;
      if ((b & 0x80) == 0) return v;
    }
  }
  static uint64_t ZigZag(int64_t v) {
    return (static_cast<uint64_t>(v) << 1) ^ static_cast<uint64_t>(v >> 63);
  }
  static int64_t UnZigZag(uint64_t v) {
    return static_cast<int64_t>(v >> 1) ^ -static_cast<int64_t>(v & 1);
  }

  // The figures as: present bits (two bytes), a byte of which values are not
  // zero, those counts as zigzag varints and the cost's eight bytes.
  uint64_t Append(const detail::PackedUsage& u) {
    const uint64_t at = packed.size();
    packed.push_back(static_cast<char>(u.present & 0xFF));
    packed.push_back(static_cast<char>(u.present >> 8));
    const int64_t counts[] = {u.input,      u.output,   u.cache_creation, u.cache_creation_1h,
                              u.cache_read, u.reasoning};
    uint64_t cost_bits = 0;
    std::memcpy(&cost_bits, &u.cost, sizeof cost_bits);
    uint8_t nonzero = 0;
    for (size_t k = 0; k < 6; ++k) {
      if (counts[k] != 0) nonzero |= static_cast<uint8_t>(1u << k);
    }
    if (cost_bits != 0) nonzero |= 1u << 6;
    packed.push_back(static_cast<char>(nonzero));
    for (size_t k = 0; k < 6; ++k) {
      if (counts[k] != 0) PutVarint(packed, ZigZag(counts[k]));
    }
    if (cost_bits != 0) packed.append(reinterpret_cast<const char*>(&cost_bits), sizeof cost_bits);
    return at;
  }

  detail::PackedUsage Read(uint64_t at) const {
    const char* p = packed.data() + at;
    detail::PackedUsage u;
    u.present = static_cast<uint16_t>(static_cast<unsigned char>(p[0]) |
                                      (static_cast<unsigned char>(p[1]) << 8));
    const auto nonzero = static_cast<unsigned char>(p[2]);
    p += 3;
    int64_t* counts[] = {&u.input,      &u.output,   &u.cache_creation, &u.cache_creation_1h,
                         &u.cache_read, &u.reasoning};
    for (size_t k = 0; k < 6; ++k) {
      if ((nonzero & (1u << k)) != 0) *counts[k] = UnZigZag(GetVarint(p));
    }
    if ((nonzero & (1u << 6)) != 0) std::memcpy(&u.cost, p, sizeof u.cost);
    return u;
  }
};

ResponseLedger::ResponseLedger(size_t memory_entries) : table_(std::make_unique<Table>()) {
  table_->memory_entries = memory_entries;
}
ResponseLedger::~ResponseLedger() = default;

size_t ResponseLedger::size() const { return table_->entries.size() + table_->on_file; }

size_t ResponseLedger::HeapBytes() const {
  return table_->entries.size() * sizeof(Table::Entry) +
         table_->slots.capacity() * sizeof(uint32_t) + table_->packed.capacity();
}

bool ResponseLedger::OnDisk() const { return table_->file != nullptr; }

std::optional<mo::GenAIUsageInfo> ResponseLedger::Find(std::string_view key) const {
  auto packed = FindDigest(detail::DigestResponseKey(key));
  if (!packed) return std::nullopt;
  return packed->Unpack();
}

void ResponseLedger::Raise(std::string_view key, const mo::GenAIUsageInfo& usage) {
  RaiseDigest(detail::DigestResponseKey(key), detail::PackedUsage::Pack(usage));
}

const std::optional<Error>& ResponseLedger::Failure() const { return table_->failure; }

std::optional<detail::PackedUsage> ResponseLedger::FindDigest(
    const detail::ResponseDigest& digest) const {
  const uint32_t index = table_->slots[table_->Probe(digest)];
  if (index != Table::kEmpty) return table_->Read(table_->entries[index].at);
  if (table_->file == nullptr || !table_->file->MayHold(digest)) return std::nullopt;
  std::optional<detail::PackedUsage> found;
  if (!table_->file->Find(digest, found)) table_->Unreadable();
  return found;
}

void ResponseLedger::RaiseDigest(const detail::ResponseDigest& digest,
                                 const detail::PackedUsage& usage) {
  Table& t = *table_;
  size_t slot = t.Probe(digest);
  if (t.slots[slot] != Table::kEmpty) {
    Table::Entry& e = t.entries[t.slots[slot]];
    if (usage.OutputTokens() > t.Read(e.at).OutputTokens()) e.at = t.Append(usage);
    return;
  }
  if (t.file != nullptr && t.file->MayHold(digest)) {
    std::optional<detail::PackedUsage> held;
    switch (t.file->Raise(digest, usage, held)) {
      case detail::ResponseSlotFile::RaiseOutcome::kStored:
        if (!held) ++t.on_file;
        return;
      case detail::ResponseSlotFile::RaiseOutcome::kUnread:
        // Whatever the file holds for it might be larger: keeping only these
        // figures in memory, which is read first, would hide that.
        t.Unreadable();
        return;
      case detail::ResponseSlotFile::RaiseOutcome::kUnwritten:
        // From now on the memory table, which is read first, holds this
        // response (its figures are larger than any the file holds, or it
        // would have been stored), and every new one, since a response in
        // memory might then also be in the file.
        t.file_failed = true;
        if (held) --t.on_file;
        break;
    }
  }
  if (t.entries.size() >= Table::kEmpty - 1) return;  // four thousand million responses
  // At most half the slots are taken, so probes stay short.
  if ((t.entries.size() + 1) * 2 > t.slots.size()) {
    t.Grow();
    slot = t.Probe(digest);
  }
  t.slots[slot] = static_cast<uint32_t>(t.entries.size());
  t.entries.push_back({digest, t.Append(usage)});
  if (t.entries.size() >= t.memory_entries) t.Spill();
}

std::string ClaudeEventID(std::string_view name) {
  return crypto::FormatUuid(crypto::Uuid5(kNamespace, name));
}

std::vector<MappedEvent> MapSession(const std::vector<Record>& records, int64_t last_line,
                                    bool started, ResponseLedger* ledger, const SessionRef& ref) {
  SessionMapper mapper(ref, last_line, started, ledger);
  for (const auto& r : records) mapper.Plan(r);
  mapper.EndPlan();
  std::vector<MappedEvent> out;
  for (const auto& r : records) {
    auto& events = mapper.Map(r);
    for (auto& e : events) out.push_back(std::move(e));
  }
  return out;
}

namespace detail {

namespace {
enum : uint16_t {
  kInput = 1,
  kOutput = 2,
  kCacheCreation = 4,
  kCacheCreationInput = 8,
  kCacheCreation1h = 16,
  kCacheRead = 32,
  kCacheReadInput = 64,
  kReasoning = 128,
  kReasoningOutput = 256,
  kCost = 512,
};
}  // namespace

PackedUsage PackedUsage::Pack(const mo::GenAIUsageInfo& u) {
  PackedUsage p;
  auto put = [&](const std::optional<int64_t>& v, int64_t& slot, uint16_t bit) {
    if (v) {
      slot = *v;
      p.present |= bit;
    }
  };
  put(u.input_tokens, p.input, kInput);
  put(u.output_tokens, p.output, kOutput);
  if (u.cache_creation) {
    p.present |= kCacheCreation;
    put(u.cache_creation->input_tokens, p.cache_creation, kCacheCreationInput);
    put(u.cache_creation->ephemeral_1h_input_tokens, p.cache_creation_1h, kCacheCreation1h);
  }
  if (u.cache_read) {
    p.present |= kCacheRead;
    put(u.cache_read->input_tokens, p.cache_read, kCacheReadInput);
  }
  if (u.reasoning) {
    p.present |= kReasoning;
    put(u.reasoning->output_tokens, p.reasoning, kReasoningOutput);
  }
  if (u.cost_usd) {
    p.cost = *u.cost_usd;
    p.present |= kCost;
  }
  return p;
}

mo::GenAIUsageInfo PackedUsage::Unpack() const {
  mo::GenAIUsageInfo u;
  auto get = [&](int64_t v, uint16_t bit) -> std::optional<int64_t> {
    if ((present & bit) == 0) return std::nullopt;
    return v;
  };
  u.input_tokens = get(input, kInput);
  u.output_tokens = get(output, kOutput);
  if (present & kCacheCreation) {
    u.cache_creation = mo::GenAIUsageCacheCreationInfo{get(cache_creation, kCacheCreationInput),
                                                       get(cache_creation_1h, kCacheCreation1h)};
  }
  if (present & kCacheRead)
    u.cache_read = mo::GenAIUsageCacheReadInfo{get(cache_read, kCacheReadInput)};
  if (present & kReasoning) {
    u.reasoning = mo::GenAIUsageReasoningInfo{get(reasoning, kReasoningOutput)};
  }
  if (present & kCost) u.cost_usd = cost;
  return u;
}

int64_t PackedUsage::OutputTokens() const { return (present & kOutput) != 0 ? output : -1; }

ResponseDigest DigestResponseKey(std::string_view key) {
  crypto::Sha256Digest full = crypto::Sha256(key);
  ResponseDigest d;
  std::copy(full.begin(), full.begin() + d.size(), d.begin());
  return d;
}

size_t ResponseDigestHash::operator()(const ResponseDigest& d) const {
  size_t h;
  std::memcpy(&h, d.data(), sizeof h);
  return h;
}

std::optional<mo::Media> BlockMedia(const Value& block) {
  const std::string& type = StrRef(&block, "type");
  if (type != "image" && type != "document") return std::nullopt;
  const Value* source = Obj(&block, "source");
  if (StrRef(source, "type") != "base64") return std::nullopt;
  return mo::DecodeBase64Media(StrRef(source, "data"), StrRef(source, "media_type"));
}

std::optional<std::string> TagText(std::string_view text, std::string_view tag) {
  std::string open = "<" + std::string(tag) + ">";
  size_t at = text.find(open);
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view rest = text.substr(at + open.size());
  size_t close = rest.find("</" + std::string(tag) + ">");
  if (close != std::string_view::npos) rest = rest.substr(0, close);
  return Trim(rest);
}

std::string ToolResultText(const Value* value) {
  if (value == nullptr || value->is_null()) return "";
  if (value->is_string()) return value->text();
  if (value->is_array()) {
    std::vector<std::string> parts;
    for (const auto& item : value->items()) {
      if (!item.is_object()) continue;
      std::string t = Str(&item, "text");
      if (t.empty()) t = Str(&item, "content");
      if (t.empty()) {
        if (auto media = BlockMedia(item)) t = std::move(media->text);
      }
      if (!t.empty()) parts.push_back(std::move(t));
    }
    return Joined(parts);
  }
  std::string encoded = json::Marshal(*value);
  std::string out;
  out.reserve(encoded.size());
  for (char c : encoded) {
    if (c == '<') {
      out += "\\u003c";
    } else if (c == '>') {
      out += "\\u003e";
    } else if (c == '&') {
      out += "\\u0026";
    } else {
      out += c;
    }
  }
  return out;
}

std::pair<std::string, std::string> MCPFromToolName(std::string_view name) {
  if (name.size() < 5 || name.substr(0, 5) != "mcp__") return {};
  std::string_view rest = name.substr(5);
  if (size_t at = rest.find("__"); at != std::string_view::npos) {
    return {std::string(rest.substr(0, at)), std::string(rest.substr(at + 2))};
  }
  if (size_t at = rest.find('_'); at != std::string_view::npos) {
    return {std::string(rest.substr(0, at)), std::string(rest.substr(at + 1))};
  }
  return {};
}

bool IsShellCommandTool(std::string_view name) {
  static constexpr std::array<std::string_view, 17> kShell = {
      "bash",         "shell",          "shellcommand",       "execcommand", "exec",
      "localshell",   "runterminalcmd", "runterminalcommand", "runcommand",  "runshellcommand",
      "executebash",  "executecommand", "terminal",           "command",     "cmd",
      "terminalsend", "powershell"};
  std::string n = mo::normalizeToolName(name);
  return std::find(kShell.begin(), kShell.end(), n) != kShell.end();
}

std::string LanguageForPath(std::string_view path) {
  size_t sep = path.find_last_of("/\\");
  size_t dot = path.rfind('.');
  if (dot == std::string_view::npos) return "";
  if (sep != std::string_view::npos && dot < sep) return "";
  return std::string(path.substr(dot + 1));
}

std::optional<int64_t> Int64Value(const Value* value) {
  if (value == nullptr || !value->is_number()) return std::nullopt;
  if (auto i = value->AsInt64()) return i;
  const std::string& t = value->text();
  if (t.find_first_of(".eE") != std::string::npos) {
    auto d = value->AsDouble();
    if (!d || *d >= 9.2233720368547758e18 || *d <= -9.2233720368547758e18) return std::nullopt;
    return static_cast<int64_t>(*d);
  }
  return std::nullopt;
}

PlanFacts PlanFactsOf(const Entry& e) {
  PlanFacts f;
  f.Type = e.Type;
  f.Timestamp = e.Timestamp;
  f.IsMeta = e.IsMeta;
  f.SourceToolUseID = e.SourceToolUseID;
  if (e.Type == "assistant") {
    f.Usage = UsageFromMessage(e.Message);
    f.MessageID = StrRef(&e.Message, "id");
    f.RequestID = e.RequestID;
  } else if (e.Type == "user" && !e.IsMeta) {
    if (const Value* content = List(&e.Message, "content")) {
      for (const auto& block : content->items()) {
        if (!block.is_object() || StrRef(&block, "type") != "tool_result") continue;
        const std::string& id = StrRef(&block, "tool_use_id");
        if (!id.empty()) f.ToolResultIDs.push_back(id);
      }
    }
  } else if (e.Type == "attachment") {
    f.AttachmentType = StrRef(&e.Attachment, "type");
    f.AttachmentHookEvent = StrRef(&e.Attachment, "hookEvent");
    f.AttachmentToolUseID = StrRef(&e.Attachment, "toolUseID");
  }
  return f;
}

std::optional<mo::GenAIUsageInfo> UsageFromMessage(const Value& message) {
  const Value* u = Obj(&message, "usage");
  if (u == nullptr || u->size() == 0) return std::nullopt;
  mo::GenAIUsageInfo out;
  bool any = false;
  if (auto v = Int64Value(u->Find("input_tokens"))) {
    out.input_tokens = v;
    any = true;
  }
  if (auto v = Int64Value(u->Find("output_tokens"))) {
    out.output_tokens = v;
    any = true;
  }
  auto first_present = [&](const char* a, const char* b) -> const Value* {
    if (const Value* v = u->Find(a)) return v;
    return u->Find(b);
  };
  if (auto n = Int64Value(first_present("cache_creation_input_tokens", "cache_creation_tokens"))) {
    mo::GenAIUsageCacheCreationInfo cc;
    cc.input_tokens = n;
    const Value* breakdown = Obj(u, "cache_creation");
    if (auto e = Int64Value(breakdown != nullptr ? breakdown->Find("ephemeral_1h_input_tokens")
                                                 : nullptr)) {
      cc.ephemeral_1h_input_tokens = (*e < 0 || *n < 0) ? 0 : std::min(*n, *e);
    }
    out.cache_creation = cc;
    any = true;
  }
  if (auto n = Int64Value(first_present("cache_read_input_tokens", "cache_read_tokens"))) {
    out.cache_read = mo::GenAIUsageCacheReadInfo{n};
    any = true;
  }
  if (auto n = Int64Value(u->Find("reasoning_output_tokens"))) {
    out.reasoning = mo::GenAIUsageReasoningInfo{n};
    any = true;
  }
  if (!any) return std::nullopt;
  return out;
}

}  // namespace detail
}  // namespace wispen::claudesession
