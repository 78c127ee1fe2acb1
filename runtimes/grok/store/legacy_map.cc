// The pre-2.0 mapping frame: stream choice, ordering, identifiers, the
// session start, chat messages, lifecycle rows and tool events.
#include "runtimes/grok/store/legacy_map.h"

#include <fmt/core.h>

#include <algorithm>
#include <cctype>
#include <span>

#include "lib/crypto/crypto.h"
#include "lib/sys/sys.h"
#include "pkg/morvellanobserve/capture/handoff_marker.h"
#include "pkg/morvellanobserve/sanitize/fit.h"
#include "runtimes/grok/store/legacy_map_detail.h"

namespace wispen::groksession {

namespace mo = morvellanobserve;
using json::Value;

namespace {

// 6b2e910c-4fd3-4758-a21b-7e9305c83d61. Changing it changes every id this
// collector ever wrote.
constexpr crypto::UuidBytes kNamespace = {0x6b, 0x2e, 0x91, 0x0c, 0x4f, 0xd3, 0x47, 0x58,
                                          0xa2, 0x1b, 0x7e, 0x93, 0x05, 0xc8, 0x3d, 0x61};

constexpr auto kSettleAge = std::chrono::hours(24);

using detail::AssistantMessages;

// "tool.invoked" for a call; the result's action by the lower-cased name.
std::string actionForTool(std::string_view name, bool completed) {
  if (!completed) return "tool.invoked";
  const std::string n = detail::lower(name);
  if (n == "grep" || n == "list_dir" || n == "read_file") return "file.read";
  if (n == "write_file" || n == "search_replace") return "file.modified";
  if (n == "run_terminal_command") return "command.executed";
  return "tool.completed";
}

std::string categoryFor(std::string_view action) {
  if (action.starts_with("command.")) return "command";
  if (action.starts_with("file.")) return "file";
  return "tool";
}

// The arguments as an object: a JSON text is decoded a second time (and kept
// as {"raw": text} when that fails); anything but an object gives none.
std::optional<Value> decodeArgs(const Value& raw) {
  if (raw.is_null()) return std::nullopt;
  if (raw.is_string()) {
    auto inner = json::Parse(raw.text());
    if (inner && inner->is_object()) return std::move(*inner);
    Value out = Value::Object();
    out.Set("raw", Value::String(raw.text()));
    return out;
  }
  if (raw.is_object()) return raw;
  return std::nullopt;
}

// The path argument: the first key of the tool's list holding a text.
std::optional<std::string> pathArg(std::string_view name, const std::optional<Value>& args) {
  if (!args) return std::nullopt;
  const std::string n = detail::lower(name);
  static constexpr std::string_view kGrep[] = {"path", "glob"};
  static constexpr std::string_view kListDir[] = {"target_directory", "path", "directory"};
  static constexpr std::string_view kFile[] = {"target_file", "path", "file"};
  static constexpr std::string_view kOther[] = {"path", "target_file", "target_directory"};
  std::span<const std::string_view> keys = kOther;
  if (n == "grep") {
    keys = kGrep;
  } else if (n == "list_dir") {
    keys = kListDir;
  } else if (n == "read_file" || n == "write_file" || n == "search_replace") {
    keys = kFile;
  }
  for (std::string_view k : keys) {
    const Value* v = args->Find(k);
    if (v != nullptr && v->is_string()) return v->text();
  }
  return std::nullopt;
}

std::string commandArg(const std::optional<Value>& args) {
  if (!args) return "";
  const Value* v = args->Find("command");
  if (v == nullptr || !v->is_string()) return "";
  return v->text();
}

// The whole lifecycle row with its own keys, empty members left out (the
// line number is no member).
Value rowValue(const LifecycleEvent& row) {
  Value out = Value::Object();
  auto text = [&](const char* key, const std::string& v) {
    if (!v.empty()) out.Set(key, Value::String(v));
  };
  auto number = [&](const char* key, int64_t v) {
    if (v != 0) out.Set(key, Value::Int(v));
  };
  text("type", row.Type);
  text("ts", row.TS);
  text("session_id", row.SessionID);
  if (row.TurnNumber) out.Set("turn_number", Value::Int(*row.TurnNumber));
  text("model_id", row.ModelID);
  text("tool_name", row.ToolName);
  text("decision", row.Decision);
  number("wait_ms", row.WaitMS);
  number("duration_ms", row.DurationMS);
  text("outcome", row.Outcome);
  text("cancellation_category", row.CancellationCategory);
  text("tool_call_id", row.ToolCallID);
  number("conversation_message_count", row.ConversationMessageCount);
  return out;
}

}  // namespace

namespace detail {

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string firstNonBlank(std::initializer_list<std::string_view> texts) {
  for (std::string_view t : texts) {
    if (!sys::TrimSpace(t).empty()) return std::string(t);
  }
  return "";
}

TimePoint parseTime(std::string_view text) {
  if (text.empty()) return {};
  auto t = sys::ParseRFC3339(text);
  return t ? *t : TimePoint{};
}

std::string formatNano(TimePoint t) {
  if (t == TimePoint{}) return "";
  std::string s = mo::DefaultFormatTimestamp(t);  // ...:SS.nnnnnnnnnZ
  const size_t dot = s.rfind('.');
  if (dot == std::string::npos) return s;
  size_t end = s.size() - 1;  // the "Z"
  while (end > dot + 1 && s[end - 1] == '0') --end;
  if (end == dot + 1) return s.substr(0, dot) + "Z";
  return s.substr(0, end) + "Z";
}

std::string normalizeDecision(std::string_view decision) {
  // Trimmed first, so that blanks around a decision cannot make an action
  // the log refuses.
  const std::string d = lower(sys::TrimSpace(decision));
  if (d == "allow" || d == "allowed" || d == "approve" || d == "approved") return "allowed";
  if (d == "deny" || d == "denied" || d == "block" || d == "blocked") return "denied";
  if (d.empty()) return "unknown";
  return d;
}

std::string contentText(const Value& raw) {
  if (raw.is_string()) return raw.text();
  if (!raw.is_array()) return "";
  std::string out;
  // Any element that is not a typed part makes the whole list unreadable.
  for (const Value& part : raw.items()) {
    if (!part.is_object()) return "";
    const Value* type = part.Find("type");
    const Value* text = part.Find("text");
    if (type != nullptr && !type->is_null() && !type->is_string()) return "";
    if (text != nullptr && !text->is_null() && !text->is_string()) return "";
    if (text == nullptr || text->text().empty()) continue;
    if (!out.empty()) out += '\n';
    out += text->text();
  }
  return out;
}

Mapper::Mapper(const SessionData& data, const MapOptions& options) : data_(data), opts_(options) {}

mo::Event Mapper::base(std::string_view record_time, std::string action, std::string category,
                       std::string severity, std::string message) {
  mo::HarnessInfo harness;
  harness.name = std::string(kHarness);
  harness.collection_method = "poll";
  mo::Event ev = mo::NewEvent(std::move(action), std::move(category), std::move(severity), harness,
                              "", std::move(message), "local", std::nullopt, "observed");
  if (!record_time.empty()) {
    const TimePoint t = parseTime(record_time);
    ev.timestamp = mo::FormatTimestamp(t != TimePoint{} ? t : sys::Now());
  }
  ev.session = mo::SessionInfo{data_.Ref.ID, data_.Ref.Workspace};
  if (const auto& s = data_.Ref.Summary) {
    if (!s->CurrentModelID.empty()) ev.model = mo::SplitModelProvider(s->CurrentModelID).model;
    if (!s->HeadBranch.empty()) ev.branch = s->HeadBranch;
  }
  return ev;
}

std::string Mapper::rewriteSuffix(int64_t rewrites) const {
  return rewrites > 0 ? fmt::format(":rewrite:{}", rewrites) : std::string();
}

std::string Mapper::chatEventID(int64_t line, const mo::Event& event) {
  if (line != chatLine_) {
    chatLine_ = line;
    chatOrdinal_ = 0;
  }
  ++chatOrdinal_;
  return grokEventID(fmt::format("{}:{}:{}:{}:{}{}", data_.Ref.ID, data_.Ref.SourcePath, line,
                                 chatOrdinal_, event.event.action,
                                 rewriteSuffix(opts_.ChatRewrites)));
}

void Mapper::append(std::string_view kind, int64_t line, mo::Event event) {
  if (event.event.id.empty()) {
    if (kind == "chat") event.event.id = chatEventID(line, event);
    if (kind == "updates") event.event.id = updatesEventID(line, event);
  }
  if (kind == "chat" && opts_.MinChatLine >= line) return;
  if (kind == "session" && opts_.SkipStarted) return;
  if (kind == "updates" && opts_.MinUpdatesLine >= line) return;
  if (kind == "lifecycle" && opts_.MinLifecycleLine >= line) return;
  MappedEvent m;
  m.Event = std::move(event);
  m.SourceKind = std::string(kind);
  m.SourceLine = line;
  result_.out.push_back(std::move(m));
}

void Mapper::emitLifecycleStart() {
  std::string time;
  for (const LifecycleEvent& row : data_.Lifecycle) {
    if (row.Type == "turn_started") {
      time = row.TS;
      break;
    }
  }
  if (time.empty() && data_.Ref.Summary) time = data_.Ref.Summary->CreatedAt;
  mo::Event ev = base(time, "session.started", "session", "info", "Grok session started");
  if (const auto& s = data_.Ref.Summary) {
    const std::string title = firstNonBlank({s->GeneratedTitle, s->SessionSummary});
    if (!title.empty()) {
      Value grok = Value::Object();
      grok.Set("title", Value::String(title));
      ev.raw["grok"] = std::move(grok);
    }
  }
  append("session", 0, std::move(ev));
}

mo::Event Mapper::toolCallEvent(std::string_view record_time, const ToolCall& call) {
  const std::optional<Value> args = decodeArgs(call.Arguments);
  const std::string action = actionForTool(call.Name, false);
  mo::Event ev = base(record_time, action, categoryFor(action), "info", "Grok tool invoked");
  ev.tool.emplace();
  ev.tool->name = call.Name;
  if (const std::string command = commandArg(args); !command.empty()) {
    ev.tool->command = command;
    ev.command.emplace();
    ev.command->command = command;
  }
  if (auto path = pathArg(call.Name, args); path && !path->empty()) {
    ev.tool->path = *path;
    ev.file.emplace();
    ev.file->path = *path;
    const std::string n = lower(call.Name);
    ev.file->operation = n == "write_file" ? "write" : n == "search_replace" ? "modify" : "read";
  }
  ev.gen_ai.emplace();
  mo::GenAIToolInfo tool;
  tool.name = call.Name;
  mo::GenAIToolCallInfo info;
  info.id = call.ID;
  if (args) info.arguments = *args;
  tool.call = std::move(info);
  ev.gen_ai->tool = std::move(tool);
  return ev;
}

mo::Event Mapper::toolResultEvent(std::string_view record_time, std::string_view call_id,
                                  const std::string& output, const ToolCall& call) {
  const std::string action = actionForTool(call.Name, true);
  mo::Event ev = toolCallEvent(record_time, call);
  ev.event.action = action;
  ev.event.category = categoryFor(action);
  ev.message = "Grok tool completed";
  if (ev.command) {
    ev.command->output = output;
    ev.content = mo::RetainedContent(output, 0);
  }
  ev.gen_ai->tool->call->id = std::string(call_id);
  ev.gen_ai->tool->call->result = Value::String(output);
  return ev;
}

size_t Mapper::chatCount() const {
  return data_.Chat.empty() ? data_.ChatHeads.size() : data_.Chat.size();
}

const ChatMessage& Mapper::chatRecord(size_t k, ChatMessage& scratch) const {
  if (!data_.Chat.empty()) return data_.Chat[k];
  const ChatHead& h = data_.ChatHeads[k];
  // The bytes decoded when the session was read: they decode again.
  (void)decodeChat(std::string_view(data_.ChatBytes).substr(h.Offset, h.Length), h.Index,
                   &scratch);
  return scratch;
}

void Mapper::consumeChat(const ChatMessage& m) {
  const int64_t line = m.Index;
  if (m.Type == "user") {
    const std::string text = contentText(m.Content);
    if (text.empty() || !m.SyntheticReason.empty()) return;
    mo::Event ev = base("", "prompt.submitted", "prompt", "info", "Grok prompt submitted");
    ev.prompt.emplace();
    ev.prompt->text = text;
    ev.content = mo::RetainedContent(text, 0);
    append("chat", line, std::move(ev));
    if (auto marker = mo::ParseHandoffMarker(text)) {
      mo::Event h = base("", "session.handoff", "session", "info",
                         "Session continued from a " + marker->harness + " session");
      h.handoff = mo::HandoffInfo{marker->harness, marker->session_id};
      h.event.id = grokEventID(fmt::format("{}:{}:{}:handoff{}", data_.Ref.ID, data_.Ref.SourcePath,
                                           line, rewriteSuffix(opts_.ChatRewrites)));
      append("chat", line, std::move(h));
    }
    return;
  }
  if (m.Type == "assistant") {
    const std::string model = firstNonBlank(
        {m.ModelID, data_.Ref.Summary ? std::string_view(data_.Ref.Summary->CurrentModelID) : ""});
    if (m.Reasoning && !m.Reasoning->Text.empty()) {
      mo::Event ev = base("", "agent.reasoning", "agent", "info", "Grok assistant reasoning");
      ev.model = model;
      Value part = Value::Object();
      part.Set("type", Value::String("reasoning"));
      part.Set("text", Value::String(m.Reasoning->Text));
      ev.gen_ai.emplace();
      ev.gen_ai->output =
          mo::GenAIOutputInfo{AssistantMessages(Value::Array({std::move(part)})), ""};
      ev.content = mo::RetainedContent(m.Reasoning->Text, 0);
      append("chat", line, std::move(ev));
    }
    if (const std::string text = contentText(m.Content); !text.empty()) {
      mo::Event ev = base("", "agent.message", "agent", "info", "Grok assistant message");
      ev.model = model;
      ev.gen_ai.emplace();
      ev.gen_ai->output = mo::GenAIOutputInfo{AssistantMessages(Value::String(text)), ""};
      ev.content = mo::RetainedContent(text, 0);
      append("chat", line, std::move(ev));
    }
    for (const ToolCall& call : m.ToolCalls) {
      mo::Event ev = toolCallEvent("", call);
      ev.model = model;
      append("chat", line, std::move(ev));
    }
    return;
  }
  if (m.Type == "tool_result") {
    ToolCall call;
    if (auto it = toolByID_.find(m.ToolCallID); it != toolByID_.end()) call = it->second;
    std::string output;
    if (auto it = data_.TerminalLogs.find(m.ToolCallID);
        it != data_.TerminalLogs.end() && !it->second.empty()) {
      output = it->second;
    } else {
      output = contentText(m.Content);
    }
    append("chat", line, toolResultEvent("", m.ToolCallID, output, call));
  }
}

void Mapper::consumeLifecycle(const LifecycleEvent& row) {
  const int64_t line = row.Index;
  if (row.Type == "turn_ended") {
    mo::Event ev = base(row.TS, "session.context", "session", "info", "Grok turn ended");
    Value grok = Value::Object();
    grok.Set("lifecycle", Value::String("turn_ended"));
    if (!row.Outcome.empty()) grok.Set("outcome", Value::String(row.Outcome));
    if (!row.CancellationCategory.empty()) {
      grok.Set("cancellation_category", Value::String(row.CancellationCategory));
    }
    if (row.TurnNumber) grok.Set("turn_number", Value::Int(*row.TurnNumber));
    ev.raw["grok"] = std::move(grok);
    append("lifecycle", line, std::move(ev));
    return;
  }
  if (row.Type == "yolo_toggled") {
    mo::Event ev = base(row.TS, "session.context", "session", "info", "Grok YOLO mode changed");
    ev.raw["grok"] = rowValue(row);
    append("lifecycle", line, std::move(ev));
    return;
  }
  if (row.Type == "tool_completed") {
    if (sys::EqualFold(row.Outcome, "success")) return;
    mo::Event ev = base(row.TS, "tool.failed", "tool", "high", "Grok tool failed");
    ev.tool.emplace();
    ev.tool->name = row.ToolName;
    if (row.DurationMS > 0) {
      Value grok = Value::Object();
      grok.Set("duration_ms", Value::Int(row.DurationMS));
      grok.Set("outcome", Value::String(row.Outcome));
      ev.raw["grok"] = std::move(grok);
    }
    append("lifecycle", line, std::move(ev));
    return;
  }
  if (row.Type == "permission_requested") {
    mo::Event ev =
        base(row.TS, "approval.requested", "approval", "info", "Grok requested tool approval");
    ev.tool.emplace();
    ev.tool->name = row.ToolName;
    ev.approval.emplace();
    ev.approval->required = true;
    append("lifecycle", line, std::move(ev));
    return;
  }
  if (row.Type == "permission_resolved") {
    const std::string decision = normalizeDecision(row.Decision);
    mo::Event ev =
        base(row.TS, "approval." + decision, "approval", "info", "Grok resolved tool approval");
    ev.tool.emplace();
    ev.tool->name = row.ToolName;
    ev.approval.emplace();
    ev.approval->required = true;
    ev.approval->decision = decision;
    if (row.WaitMS > 0) {
      Value grok = Value::Object();
      grok.Set("approval_wait_ms", Value::Int(row.WaitMS));
      ev.raw["grok"] = std::move(grok);
    }
    append("lifecycle", line, std::move(ev));
  }
}

std::vector<Mapper::orderedItem> Mapper::orderedItems(std::vector<updateItem>* updates) {
  std::vector<orderedItem> items;
  if (result_.deferred) {
    result_.held = true;
    return items;
  }
  LifecycleRows rows;
  if (result_.useUpdates) {
    const bool settled = sessionSettled(data_, opts_);
    const std::vector<UpdateHead>& heads = updateHeads();
    UpdateItems built = buildUpdateItems(heads, settled);
    rows = lifecycleRows(settled, data_, heads);
    result_.held = built.held || rows.held;
    *updates = std::move(built.items);
    for (const updateItem& u : *updates) {
      if (rows.limit > 0 && rows.cutoff != TimePoint{} && u.at != TimePoint{} &&
          !(u.at < rows.cutoff)) {
        break;
      }
      items.push_back(orderedItem{u.at, 100 * u.first, -1, nullptr, &u});
    }
  } else {
    for (size_t k = 0; k < chatCount(); ++k) {
      const int64_t line = data_.Chat.empty() ? data_.ChatHeads[k].Index : data_.Chat[k].Index;
      items.push_back(
          orderedItem{TimePoint{}, 100 * line, static_cast<int64_t>(k), nullptr, nullptr});
    }
  }
  for (const LifecycleEvent& row : data_.Lifecycle) {
    if (rows.limit > 0 && row.Index >= rows.limit) break;
    result_.lifecycleDecided = row.Index;
    if (row.Type == "turn_started" || rows.skip.contains(row.Index)) continue;
    items.push_back(orderedItem{parseTime(row.TS), 100 * row.Index + 50, -1, &row, nullptr});
  }
  // The pairwise rule (by time when both have one, else by sequence) is not
  // a consistent order once untimed records sit between timed ones, so the
  // order is made total: in sequence order, each untimed record takes the
  // time of the timed record before it; then a stable sort by time and
  // sequence. Records before any timed one keep no time and come first.
  std::stable_sort(items.begin(), items.end(),
                   [](const orderedItem& a, const orderedItem& b) { return a.seq < b.seq; });
  std::vector<TimePoint> key(items.size());
  TimePoint last{};
  for (size_t i = 0; i < items.size(); ++i) {
    if (items[i].ts != TimePoint{}) last = items[i].ts;
    key[i] = items[i].ts != TimePoint{} ? items[i].ts : last;
  }
  std::vector<size_t> order(items.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) {
    if (key[a] != key[b]) return key[a] < key[b];
    return items[a].seq < items[b].seq;
  });
  std::vector<orderedItem> sorted;
  sorted.reserve(items.size());
  for (size_t i : order) sorted.push_back(items[i]);
  return sorted;
}

MapResult Mapper::Run() {
  result_.conversation = opts_.conversationOf(data_);
  result_.useUpdates = result_.conversation == kUpdates;
  result_.deferred = result_.conversation.empty();
  if (result_.conversation == kChatHistory) {
    ChatMessage scratch;
    for (size_t k = 0; k < chatCount(); ++k) {
      if (!data_.ChatHeads.empty() && !data_.ChatHeads[k].Assistant) continue;
      const ChatMessage& m = chatRecord(k, scratch);
      if (m.Type != "assistant") continue;
      for (const ToolCall& c : m.ToolCalls) toolByID_[c.ID] = c;
    }
  }
  // Hands what the last record made to the caller's Each; by then any
  // event of it that is completed later (a turn's usage key) is complete.
  auto drain = [this] {
    if (!opts_.Each) return;
    for (MappedEvent& m : result_.out) opts_.Each(m);
    result_.out.clear();
  };
  emitLifecycleStart();
  drain();
  std::vector<updateItem> updates;
  for (const orderedItem& item : orderedItems(&updates)) {
    if (item.chat >= 0) {
      ChatMessage scratch;
      consumeChat(chatRecord(static_cast<size_t>(item.chat), scratch));
    }
    if (item.row != nullptr) consumeLifecycle(*item.row);
    if (item.update != nullptr) consumeUpdate(*item.update);
    drain();
  }
  return std::move(result_);
}

}  // namespace detail

Conversation MapOptions::conversationOf(const SessionData& data) const {
  if (!Conversation.empty()) return Conversation;
  if (data.UpdatesLines > 0) return std::string(kUpdates);
  if (sessionSettled(data, *this)) return std::string(kChatHistory);
  for (const ChatMessage& m : data.Chat) {
    if (m.Type == "assistant") return std::string(kChatHistory);
  }
  for (const ChatHead& h : data.ChatHeads) {
    if (h.Assistant) return std::string(kChatHistory);
  }
  return "";
}

bool sessionSettled(const SessionData& data, const MapOptions& options) {
  if (options.Settled) return true;
  if (options.Now == TimePoint{}) return false;
  const TimePoint modified{std::chrono::milliseconds(data.Ref.ModTimeUnixMS)};
  return options.Now - modified >= kSettleAge;
}

MapResult mapSession(const SessionData& data, const MapOptions& options) {
  return detail::Mapper(data, options).Run();
}

std::pair<MapOptions, bool> AlternateMapOptions(const SessionData& data,
                                                const MapOptions& options) {
  if (data.ChatLines <= 0 || data.UpdatesLines <= 0) return {options, false};
  MapOptions other = options;
  other.Conversation =
      std::string(options.conversationOf(data) == kUpdates ? kChatHistory : kUpdates);
  return {std::move(other), true};
}

std::string grokEventID(std::string_view key) {
  return crypto::FormatUuid(crypto::Uuid5(kNamespace, key));
}

}  // namespace wispen::groksession
