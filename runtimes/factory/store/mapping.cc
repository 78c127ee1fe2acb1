#include "runtimes/factory/store/mapping.h"

#include <fmt/core.h>

#include <cctype>
#include <cmath>
#include <map>

#include "lib/crypto/crypto.h"
#include "lib/json/gfloat.h"
#include "lib/json/mapping.h"
#include "lib/json/writer.h"
#include "lib/sys/sys.h"
#include "pkg/morvellanobserve/capture/handoff_marker.h"
#include "pkg/morvellanobserve/sanitize/fit.h"
#include "runtimes/factory/store/store_json.h"

namespace wispen::factorysession {

namespace mo = morvellanobserve;
using json::Value;
using TimePoint = std::chrono::system_clock::time_point;

namespace {

// 5e2a3f8c-9b61-4b1f-6d7c-0d5a142c8e3a: the namespace of this collector's
// ids. Changing it changes every id the collector ever wrote.
constexpr crypto::UuidBytes kNamespace = {0x5e, 0x2a, 0x3f, 0x8c, 0x9b, 0x61, 0x4b, 0x1f,
                                          0x6d, 0x7c, 0x0d, 0x5a, 0x14, 0x2c, 0x8e, 0x3a};

Value Obj(std::initializer_list<std::pair<const char*, Value>> members) {
  Value o = Value::Object();
  for (const auto& [k, v] : members) o.Set(k, v);
  return o;
}

Value Messages(std::string_view role, std::string_view type, const std::string& content) {
  return Value::Array(
      {Obj({{"role", Value::String(std::string(role))},
            {"parts", Value::Array({Obj({{"type", Value::String(std::string(type))},
                                         {"content", Value::String(content)}})})}})});
}

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string firstNonEmpty(std::initializer_list<std::string_view> values) {
  for (std::string_view v : values) {
    const std::string_view t = sys::TrimSpace(v);
    if (!t.empty()) return std::string(t);
  }
  return "";
}

std::string normalizedBlockType(std::string_view type) {
  std::string t = Lower(sys::TrimSpace(type));
  return t.empty() ? "text" : t;
}

// Numbers pass through double precision, as a generic decoder reads them.
Value Generic(const Value& v) {
  switch (v.kind()) {
    case json::Kind::kNumber: {
      auto d = v.AsDouble();
      return d ? Value::Double(*d) : v;
    }
    case json::Kind::kArray: {
      Value a = Value::Array();
      for (const Value& el : v.items()) a.Append(Generic(el));
      return a;
    }
    case json::Kind::kObject: {
      Value o = Value::Object();
      for (const json::Member& m : v.members()) o.Set(m.key, Generic(m.value));
      return o;
    }
    default:
      return v;
  }
}

std::optional<std::vector<Block>> Blocks(const Value& v) {
  std::vector<Block> blocks;
  if (!json::DecodeFrom(v, blocks)) return std::nullopt;
  return blocks;
}

std::string rawString(const Value& v) {
  if (v.is_null()) return "";
  if (v.is_string()) return v.text();
  if (v.is_array()) {
    if (auto blocks = Blocks(v)) {
      std::string out;
      bool first = true;
      for (const Block& b : *blocks) {
        if (normalizedBlockType(b.type) != "text" || b.text.empty()) continue;
        if (!first) out += "\n";
        out += b.text;
        first = false;
      }
      return out;
    }
  }
  return json::Encode(Generic(v));
}

Value parseObject(const Value& v) {
  if (v.is_null()) return Value::Object();
  return Generic(v);
}

std::vector<Block> messageBlocks(const Message& m) {
  if (m.content.is_null()) return {};
  if (m.content.is_string()) {
    Block b;
    b.type = "text";
    b.text = m.content.text();
    return {std::move(b)};
  }
  auto blocks = Blocks(m.content);
  return blocks ? std::move(*blocks) : std::vector<Block>{};
}

std::vector<std::string> messageTexts(const Message& m) {
  std::vector<std::string> out;
  for (const Block& b : messageBlocks(m)) {
    if (normalizedBlockType(b.type) != "text") continue;
    const std::string t = firstNonEmpty({b.text, rawString(b.content)});
    if (!t.empty()) out.push_back(detail::StripUserQueryTags(t));
  }
  if (out.empty()) {
    const std::string whole = rawString(m.content);
    if (!sys::TrimSpace(whole).empty()) out.push_back(detail::StripUserQueryTags(whole));
  }
  return out;
}

std::optional<TimePoint> parseTime(const std::string& text) {
  if (sys::TrimSpace(text).empty()) return std::nullopt;
  return sys::ParseRFC3339(text);
}

UsageTotals FromUsage(const TokenUsage& u) {
  return UsageTotals{u.inputTokens,     u.outputTokens,   u.cacheCreationTokens,
                     u.cacheReadTokens, u.thinkingTokens, u.factoryCredits};
}

UsageTotals since(const UsageTotals& cur, const UsageTotals& prev) {
  auto d = [](int64_t a, int64_t b) { return a > b ? a - b : 0; };
  UsageTotals out;
  out.input_tokens = d(cur.input_tokens, prev.input_tokens);
  out.output_tokens = d(cur.output_tokens, prev.output_tokens);
  out.cache_creation_tokens = d(cur.cache_creation_tokens, prev.cache_creation_tokens);
  out.cache_read_tokens = d(cur.cache_read_tokens, prev.cache_read_tokens);
  out.thinking_tokens = d(cur.thinking_tokens, prev.thinking_tokens);
  const double credits = cur.factory_credits - prev.factory_credits;
  out.factory_credits = credits > 0 ? credits : 0;
  return out;
}

mo::GenAIUsageInfo usageInfo(const UsageTotals& d) {
  mo::GenAIUsageInfo u;
  if (d.input_tokens > 0) u.input_tokens = d.input_tokens;
  if (d.output_tokens > 0) u.output_tokens = d.output_tokens;
  if (d.cache_creation_tokens > 0) {
    mo::GenAIUsageCacheCreationInfo cc;
    cc.input_tokens = d.cache_creation_tokens;
    u.cache_creation = cc;
  }
  if (d.cache_read_tokens > 0) u.cache_read = mo::GenAIUsageCacheReadInfo{d.cache_read_tokens};
  if (d.thinking_tokens > 0) u.reasoning = mo::GenAIUsageReasoningInfo{d.thinking_tokens};
  return u;
}

// What Droid's own tools do, by name: its shell tool runs a command, its
// file tools read, create or edit the file their `file_path` names.
enum class DroidTool { kOther, kShell, kRead, kCreate, kEdit };

DroidTool DroidToolOf(std::string_view name) {
  if (name == "Execute") return DroidTool::kShell;
  if (name == "Read") return DroidTool::kRead;
  if (name == "Create") return DroidTool::kCreate;
  if (name == "Edit" || name == "MultiEdit") return DroidTool::kEdit;
  return DroidTool::kOther;
}

std::string StringArgument(const Value& args, std::string_view key) {
  if (!args.is_object()) return "";
  const Value* v = args.Find(key);
  return v != nullptr && v->is_string() ? v->text() : "";
}

// The exit status Droid's shell tool appends to its output
// ("[Process exited with code 0]"); none when the output has no such line.
std::optional<int64_t> ShellExitCode(std::string_view output) {
  constexpr std::string_view kMark = "[Process exited with code ";
  const size_t at = output.rfind(kMark);
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view rest = output.substr(at + kMark.size());
  bool negative = !rest.empty() && rest.front() == '-';
  if (negative) rest.remove_prefix(1);
  int64_t code = 0;
  size_t digits = 0;
  while (digits < rest.size() && digits < 10 && rest[digits] >= '0' && rest[digits] <= '9') {
    code = code * 10 + (rest[digits] - '0');
    ++digits;
  }
  if (digits == 0 || digits >= rest.size() || rest[digits] != ']') return std::nullopt;
  return negative ? -code : code;
}

// Droid hands the model its context (tool lists, skills, system facts) as
// texts in <system-reminder> tags: context, not a prompt or an error.
bool IsSystemReminder(std::string_view text) {
  return sys::TrimSpace(text).starts_with("<system-reminder>");
}

}  // namespace

namespace detail {

std::string StripUserQueryTags(std::string_view text) {
  const std::string_view t = sys::TrimSpace(text);
  constexpr std::string_view kOpen = "<user_query>", kClose = "</user_query>";
  const size_t open = t.find(kOpen);
  if (open != std::string_view::npos) {
    const size_t close = t.find(kClose);
    if (close != std::string_view::npos && close > open) {
      const size_t from = open + kOpen.size();
      if (close >= from) return std::string(sys::TrimSpace(t.substr(from, close - from)));
    }
  }
  return std::string(t);
}

}  // namespace detail

std::optional<UsageTotals> CurrentTotals(const Settings& s) {
  if (s.tokenUsage) return FromUsage(*s.tokenUsage);
  const Value& children = s.childInclusiveTokenUsageBySessionId;
  if (s.inclusiveTokenUsage && (children.is_null() || children.size() == 0)) {
    return FromUsage(*s.inclusiveTokenUsage);
  }
  return std::nullopt;
}

struct Mapper::Impl {
  Impl(const SessionRef& ref, int64_t cursor_line, bool started, bool usage_due,
       std::optional<UsageTotals> previous)
      : ref_(ref),
        cursor_line_(cursor_line),
        started_(started),
        usage_due_(usage_due),
        previous_(std::move(previous)),
        model_(mo::SplitModelProvider(ref.Model).model) {}

  // The event's own fields come after `Base` and before `Append`.
  mo::Event Base(const std::string& timestamp, std::string action, std::string category,
                 std::string severity, std::string message) const {
    mo::HarnessInfo h;
    h.name = "factory";
    h.collection_method = "poll";
    mo::Event e = mo::NewEvent(std::move(action), std::move(category), std::move(severity), h, "",
                               std::move(message), "local", std::nullopt, "observed");
    if (auto t = parseTime(timestamp)) e.timestamp = mo::FormatTimestamp(*t);
    e.session = mo::SessionInfo{ref_.ID, ref_.CWD};
    if (!model_.empty()) e.model = model_;
    return e;
  }

  void Append(int64_t line, const std::string& record_id, std::string_view part, mo::Event e) {
    e.sequence = ++sequence_;
    e.raw["source"] = Value::String("factory_session");
    e.raw["source_path"] = Value::String(ref_.Path);
    e.raw["source_line"] = Value::Int(line);
    if (!record_id.empty()) e.raw["source_record_id"] = Value::String(record_id);
    std::string key = fmt::format("{}:{}:{}", ref_.ID, line, part);
    e.event.id = factoryEventID(key);
    out_->push_back(MappedEvent{line, std::move(key), std::move(e)});
  }

  void Consume(const Record& r) {
    const bool seen = r.Line <= cursor_line_;
    if (r.type == "message" && r.message) {
      const Message& m = *r.message;
      if (!m.model.empty()) model_ = mo::SplitModelProvider(m.model).model;
      if (m.visibility == "user_only") return;
      if (m.visibility == "llm_only") {
        if (!seen) EmitHidden(r, m);
        return;
      }
      if (seen) {
        RememberToolCalls(m);
      } else {
        EmitMessage(r, m);
      }
    } else if (r.type == "session_start") {
      if (seen || started_) return;
      mo::Event e =
          Base(r.timestamp, "session.started", "session", "info", "Factory Droid session started");
      Append(r.Line, r.id, "session.started", std::move(e));
    } else if (r.type == "compaction_state") {
      if (seen) return;
      mo::Event e = Base(r.timestamp, "session.compacted", "session", "info",
                         "Factory Droid context compacted");
      Value f = Value::Object();
      if (!r.summaryText.empty()) f.Set("summary", Value::String(r.summaryText));
      if (r.summaryTokens) f.Set("summary_tokens", Value::Int(*r.summaryTokens));
      if (r.anchorMessage && !r.anchorMessage->id.empty()) {
        f.Set("retained_from_id", Value::String(r.anchorMessage->id));
      }
      if (f.size() > 0) e.raw["factory"] = std::move(f);
      Append(r.Line, r.id, "session.compacted", std::move(e));
    }
  }

  // Each text of a hidden message is an event of its own (the text's index
  // in its key): Droid's injected reminders are context, any other hidden
  // text an error shown to the model.
  void EmitHidden(const Record& r, const Message& m) {
    const std::vector<std::string> texts = messageTexts(m);
    for (size_t i = 0; i < texts.size(); ++i) {
      const std::string& t = texts[i];
      if (IsSystemReminder(t)) {
        EmitReminder(r, t, fmt::format("context.{}", i));
        continue;
      }
      mo::Event e = Base(r.timestamp, "error.observed", "error", "low",
                         "Factory Droid hidden message observed");
      e.error = mo::ErrorInfo{"llm_only_message"};
      e.content = mo::RetainedContent(t, 0);
      e.raw["factory_error_message"] = Value::String(t);
      Append(r.Line, r.id, i == 0 ? "llm_only.error" : fmt::format("llm_only.error.{}", i),
             std::move(e));
    }
  }

  void EmitReminder(const Record& r, const std::string& text, std::string part) {
    mo::Event e = Base(r.timestamp, "session.context", "session", "info",
                       "Factory Droid context injected");
    e.content = mo::RetainedContent(text, 0);
    Append(r.Line, r.id, std::move(part), std::move(e));
  }

  void RememberToolCalls(const Message& m) {
    const std::vector<Block> blocks = messageBlocks(m);
    for (size_t i = 0; i < blocks.size(); ++i) {
      const Block& b = blocks[i];
      if (normalizedBlockType(b.type) != "tool_use") continue;
      tool_calls_[firstNonEmpty({b.id, fmt::format("skipped:tool:{}", i)})] =
          ToolCall{firstNonEmpty({b.name, "unknown"}), parseObject(b.input)};
    }
  }

  void EmitMessage(const Record& r, const Message& m) {
    if (m.role == "tool") {
      const std::vector<std::string> texts = messageTexts(m);
      for (size_t i = 0; i < texts.size(); ++i) {
        mo::Event e =
            Base(r.timestamp, "tool.completed", "tool", "info", "Factory Droid tool result");
        e.content = mo::RetainedContent(texts[i], 0);
        Append(r.Line, r.id, fmt::format("tool-message.{}", i), std::move(e));
      }
    } else if (m.role == "user") {
      // Droid hands tool results back as user-role tool_result blocks.
      const std::vector<Block> blocks = messageBlocks(m);
      for (size_t i = 0; i < blocks.size(); ++i) {
        if (normalizedBlockType(blocks[i].type) == "tool_result") EmitToolResult(r, blocks[i], i);
      }
      const std::vector<std::string> texts = messageTexts(m);
      for (size_t i = 0; i < texts.size(); ++i) {
        const std::string& t = texts[i];
        if (IsSystemReminder(t)) {
          EmitReminder(r, t, fmt::format("prompt.{}.context", i));
          continue;
        }
        mo::Event e = Base(r.timestamp, "prompt.submitted", "prompt", "info",
                           "Factory Droid prompt submitted");
        e.prompt = mo::PromptInfo{"", t};
        e.content = mo::RetainedContent(t, 0);
        e.gen_ai.emplace().input = mo::GenAIInputInfo{Messages("user", "text", t)};
        Append(r.Line, r.id, fmt::format("prompt.{}", i), std::move(e));
        if (auto marker = mo::ParseHandoffMarker(t)) {
          mo::Event h = Base(r.timestamp, "session.handoff", "session", "info",
                             "Session continued from a " + marker->harness + " session");
          h.handoff = mo::HandoffInfo{marker->harness, marker->session_id};
          Append(r.Line, r.id, fmt::format("prompt.{}.handoff", i), std::move(h));
        }
      }
    } else if (m.role == "assistant") {
      const std::vector<Block> blocks = messageBlocks(m);
      for (size_t i = 0; i < blocks.size(); ++i) EmitBlock(r, blocks[i], i);
    }
  }

  void EmitBlock(const Record& r, const Block& b, size_t i) {
    const std::string type = normalizedBlockType(b.type);
    if (type == "thinking") {
      const std::string t = firstNonEmpty({b.thinking, b.text, rawString(b.content)});
      if (t.empty()) return;
      mo::Event e =
          Base(r.timestamp, "agent.reasoning", "agent", "info", "Factory Droid reasoning observed");
      e.content = mo::RetainedContent(t, 0);
      e.gen_ai.emplace().output = mo::GenAIOutputInfo{Messages("assistant", "reasoning", t), ""};
      Append(r.Line, r.id, fmt::format("reasoning.{}", i), std::move(e));
    } else if (type == "tool_use") {
      const std::string id = firstNonEmpty({b.id, fmt::format("{}:tool:{}", r.id, i)});
      const std::string name = firstNonEmpty({b.name, "unknown"});
      Value args = parseObject(b.input);
      tool_calls_[id] = ToolCall{name, args};
      mo::Event e = Base(r.timestamp, "tool.invoked", "tool", "info", "Factory Droid tool invoked");
      e.tool = mo::ToolInfo{.name = name};
      switch (DroidToolOf(name)) {
        case DroidTool::kShell:
          e.tool->command = StringArgument(args, "command");
          break;
        case DroidTool::kRead:
        case DroidTool::kCreate:
        case DroidTool::kEdit:
          e.tool->path = StringArgument(args, "file_path");
          break;
        case DroidTool::kOther:
          break;
      }
      mo::GenAIToolInfo& gt = e.gen_ai.emplace().tool.emplace();
      gt.name = name;
      mo::GenAIToolCallInfo& gc = gt.call.emplace();
      gc.id = id;
      gc.arguments = args;
      e.raw["factory_tool_input"] = std::move(args);
      Append(r.Line, r.id, fmt::format("tool.{}.invoked", id), std::move(e));
    } else if (type == "tool_result") {
      EmitToolResult(r, b, i);
    } else {
      const std::string t = firstNonEmpty({b.text, rawString(b.content)});
      if (t.empty()) return;
      mo::Event e =
          Base(r.timestamp, "agent.message", "agent", "info", "Factory Droid assistant message");
      e.content = mo::RetainedContent(t, 0);
      e.gen_ai.emplace().output = mo::GenAIOutputInfo{Messages("assistant", "text", t), ""};
      Append(r.Line, r.id, fmt::format("assistant.{}", i), std::move(e));
    }
  }

  // A tool's result: a shell command's run with its output and exit
  // status, a file read, created or edited, or any other tool's result.
  void EmitToolResult(const Record& r, const Block& b, size_t i) {
    const std::string id =
        firstNonEmpty({b.tool_use_id, b.id, fmt::format("{}:tool:{}", r.id, i)});
    const ToolCall* call = nullptr;
    if (auto it = tool_calls_.find(id); it != tool_calls_.end()) call = &it->second;
    const std::string name = firstNonEmpty({call ? std::string_view(call->name) : "", b.name,
                                            "unknown"});
    const Value args = call ? call->input : Value::Object();
    std::string result = rawString(b.content);
    const std::string severity = b.is_error ? "high" : "info";
    mo::Event e;
    const DroidTool kind = DroidToolOf(name);
    const std::string path = StringArgument(args, "file_path");
    if (kind == DroidTool::kShell) {
      e = Base(r.timestamp, "command.executed", "command", severity,
               b.is_error ? "Factory Droid command failed" : "Factory Droid command executed");
      mo::CommandInfo& c = e.command.emplace();
      c.command = StringArgument(args, "command");
      c.output = result;
      c.exit_code = ShellExitCode(result);
      e.tool = mo::ToolInfo{.name = name, .command = c.command};
    } else if (kind != DroidTool::kOther && !b.is_error && !path.empty()) {
      const char* action = kind == DroidTool::kRead     ? "file.read"
                           : kind == DroidTool::kCreate ? "file.created"
                                                        : "file.modified";
      e = Base(r.timestamp, action, "file", "info", "Factory Droid file activity observed");
      mo::FileInfo& f = e.file.emplace();
      f.path = path;
      f.operation = kind == DroidTool::kRead     ? "read"
                    : kind == DroidTool::kCreate ? "create"
                                                 : "modify";
      e.tool = mo::ToolInfo{.name = name, .path = path};
    } else {
      e = b.is_error
              ? Base(r.timestamp, "tool.failed", "tool", "high", "Factory Droid tool failed")
              : Base(r.timestamp, "tool.completed", "tool", "info", "Factory Droid tool completed");
      e.tool = mo::ToolInfo{.name = name, .path = path};
    }
    mo::GenAIToolInfo& gt = e.gen_ai.emplace().tool.emplace();
    gt.name = name;
    mo::GenAIToolCallInfo& gc = gt.call.emplace();
    gc.id = id;
    if (call != nullptr) gc.arguments = args;
    gc.result_text = result;
    gc.result = Value::String(result);
    if (!result.empty()) e.content = mo::RetainedContent(result, 0);
    Append(r.Line, r.id, fmt::format("tool.{}.result", id), std::move(e));
  }

  void Finish(int64_t records) {
    if (!usage_due_ || !ref_.settings) return;
    const std::optional<UsageTotals> cur = CurrentTotals(*ref_.settings);
    if (!cur) return;
    const UsageTotals d = since(*cur, previous_.value_or(UsageTotals{}));
    if (d == UsageTotals{}) return;
    std::string timestamp;
    if (ref_.SettingsUnixMS > 0) {
      timestamp = mo::FormatTimestamp(TimePoint(std::chrono::milliseconds(ref_.SettingsUnixMS)));
    }
    mo::Event e = Base(timestamp, "token.usage", "metric", "info", "Factory Droid token usage");
    e.gen_ai.emplace().usage = usageInfo(d);
    e.raw["token_source"] = Value::String("settings_totals_delta");
    if (ref_.settings->assistantActiveTimeMs > 0) {
      e.raw["assistant_active_time_ms"] = Value::Int(ref_.settings->assistantActiveTimeMs);
    }
    if (d.factory_credits > 0) e.raw["factory_credits_delta"] = Value::Double(d.factory_credits);
    if (cur->factory_credits > 0) {
      e.raw["factory_credits_total"] = Value::Double(cur->factory_credits);
    }
    const std::string part =
        fmt::format("settings.usage.{}.{}.{}.{}.{}.{}", cur->input_tokens, cur->output_tokens,
                    cur->cache_creation_tokens, cur->cache_read_tokens, cur->thinking_tokens,
                    json::FormatGeneral(cur->factory_credits));
    Append(records + 1, "", part, std::move(e));
  }

  const SessionRef ref_;
  const int64_t cursor_line_;
  const bool started_;
  const bool usage_due_;
  const std::optional<UsageTotals> previous_;
  std::string model_;
  struct ToolCall {
    std::string name;
    Value input;
  };
  std::map<std::string, ToolCall> tool_calls_;
  uint64_t sequence_ = 0;
  std::vector<MappedEvent>* out_ = nullptr;
};

Mapper::Mapper(const SessionRef& ref, int64_t cursor_line, bool started, bool usage_due,
               std::optional<UsageTotals> previous)
    : impl_(std::make_unique<Impl>(ref, cursor_line, started, usage_due, std::move(previous))) {}
Mapper::~Mapper() = default;
Mapper::Mapper(Mapper&&) noexcept = default;
Mapper& Mapper::operator=(Mapper&&) noexcept = default;

void Mapper::Consume(const Record& record, std::vector<MappedEvent>* out) {
  impl_->out_ = out;
  impl_->Consume(record);
  impl_->out_ = nullptr;
}

void Mapper::Finish(int64_t records, std::vector<MappedEvent>* out) {
  impl_->out_ = out;
  impl_->Finish(records);
  impl_->out_ = nullptr;
}

std::vector<MappedEvent> MapSession(const std::vector<Record>& records, int64_t cursor_line,
                                    bool started, bool usage_due,
                                    const std::optional<UsageTotals>& previous,
                                    const SessionRef& ref) {
  Mapper m(ref, cursor_line, started, usage_due, previous);
  std::vector<MappedEvent> out;
  for (const Record& r : records) m.Consume(r, &out);
  m.Finish(static_cast<int64_t>(records.size()), &out);
  return out;
}

std::string factoryEventID(std::string_view key) {
  return crypto::FormatUuid(crypto::Uuid5(kNamespace, key));
}

}  // namespace wispen::factorysession
