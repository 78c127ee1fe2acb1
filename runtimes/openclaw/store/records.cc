#include "runtimes/openclaw/store/records.h"

#include <fmt/core.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>

#include "runtimes/openclaw/store/openclawsession_detail.h"
#include "internal/sessionfs/sessionfs.h"
#include "internal/sessionsync/decoded_lines.h"
#include "lib/json/writer.h"
#include "lib/sys/sys.h"

namespace wispen::openclawsession {

namespace {

using json::Value;

using detail::Lower;

std::string Trimmed(std::string_view s) { return std::string(sys::TrimSpace(s)); }

bool Present(const Value* v) { return v != nullptr && !v->is_null(); }

// A string member: absent or null leaves "", another type fails.
bool StringMember(const Value& obj, std::string_view key, std::string& out) {
  const Value* v = detail::Member(obj, key);
  if (!Present(v)) return true;
  if (!v->is_string()) return false;
  out = v->text();
  return true;
}

bool IntMember(const Value& obj, std::string_view key, int64_t& out) {
  const Value* v = detail::Member(obj, key);
  if (!Present(v)) return true;
  if (!v->is_number()) return false;
  auto d = v->AsDouble();
  if (!d || std::trunc(*d) != *d || std::fabs(*d) > 9.2e18) return false;
  out = static_cast<int64_t>(*d);
  return true;
}

// The typed members of a message, checked as a typed decoder would.
bool MessageFits(const Value& m) {
  std::string ignored;
  for (std::string_view key : {"role", "modelId", "model"}) {
    if (!StringMember(m, key, ignored)) return false;
  }
  const Value* usage = detail::Member(m, "usage");
  if (Present(usage)) {
    if (!usage->is_object()) return false;
    int64_t n = 0;
    for (std::string_view key :
         {"input", "output", "cacheRead", "cacheWrite", "reasoning", "reasoningTokens"}) {
      if (!IntMember(*usage, key, n)) return false;
    }
  }
  return true;
}

std::optional<Usage> UsageOf(const Value& m) {
  const Value* u = detail::Member(m, "usage");
  if (!Present(u)) return std::nullopt;
  Usage out;
  IntMember(*u, "input", out.Input);
  IntMember(*u, "output", out.Output);
  IntMember(*u, "cacheRead", out.CacheRead);
  IntMember(*u, "cacheWrite", out.CacheWrite);
  IntMember(*u, "reasoning", out.Reasoning);
  IntMember(*u, "reasoningTokens", out.ReasoningTokens);
  return out;
}

// One content block with its typed members; nullopt when it does not decode.
struct Block {
  std::string Type, Text, Name, Tool, ToolName, ToolNameAlt, ID, CallID, CallIDAlt, Status;
  const Value* Content = nullptr;
  const Value* Input = nullptr;
  const Value* Args = nullptr;
  const Value* Arguments = nullptr;
  const Value* Output = nullptr;
  const Value* Result = nullptr;
  const Value* Error = nullptr;
  Value Raw;
};

std::optional<Block> DecodeBlock(const Value& v) {
  Block b;
  if (v.is_string()) {
    b.Type = "text";
    b.Text = v.text();
    b.Raw = Value::Object({{"type", Value::String("text")}, {"text", Value::String(v.text())}});
    return b;
  }
  if (!v.is_object()) return std::nullopt;
  b.Raw = v;
  const std::pair<std::string_view, std::string*> strings[] = {
      {"type", &b.Type},     {"text", &b.Text},         {"name", &b.Name},
      {"tool", &b.Tool},     {"toolName", &b.ToolName}, {"tool_name", &b.ToolNameAlt},
      {"id", &b.ID},         {"callId", &b.CallID},     {"call_id", &b.CallIDAlt},
      {"status", &b.Status}};
  for (const auto& [key, out] : strings) {
    if (!StringMember(b.Raw, key, *out)) return std::nullopt;
  }
  auto any = [&](std::string_view key) -> const Value* {
    const Value* m = detail::Member(b.Raw, key);
    return Present(m) ? m : nullptr;
  };
  b.Content = any("content");
  b.Input = any("input");
  b.Args = any("args");
  b.Arguments = any("arguments");
  b.Output = any("output");
  b.Result = any("result");
  b.Error = any("error");
  return b;
}

std::vector<Block> NormalizeContentBlocks(const Value* content) {
  std::vector<Block> out;
  if (!Present(content)) return out;
  if (content->is_string()) {
    if (auto b = DecodeBlock(*content)) out.push_back(std::move(*b));
    return out;
  }
  if (!content->is_array()) return out;
  for (const Value& item : content->items()) {
    if (auto b = DecodeBlock(item)) out.push_back(std::move(*b));
  }
  return out;
}

const Value* FirstPresent(std::initializer_list<const Value*> values) {
  for (const Value* v : values) {
    if (Present(v)) return v;
  }
  return nullptr;
}

struct CallContext {
  std::string name;
  std::optional<Value> args;
};

// A message of role toolResult, as OpenClaw writes each tool's result (its
// call was an earlier message's block): one tool_result record, with the
// call's arguments from the session's earlier calls.
void ToolResultMessage(const std::string& entry_id, int64_t mts, const Value& message,
                       const Value& line, const RecordBuilder::Calls& calls,
                       std::vector<Record>& out) {
  std::string call_id, tool_name;
  StringMember(message, "toolCallId", call_id);
  StringMember(message, "toolName", tool_name);
  Record r;
  r.Type = "tool_result";
  r.NativeID = entry_id + ":tool-result";
  r.TimestampMS = mts;
  r.Role = "toolresult";
  r.CallID = FirstNonBlank({call_id, entry_id});
  r.ToolName = tool_name;
  if (auto it = calls.find(r.CallID); it != calls.end()) {
    r.Args = it->second.second;
    r.ToolName = FirstNonBlank({r.ToolName, it->second.first});
  }
  const Value* details = detail::Member(message, "details");
  std::string status;
  if (details != nullptr && details->is_object()) StringMember(*details, "status", status);
  r.Status = Lower(FirstNonBlank({status, "success"}));
  const Value* is_error = detail::Member(message, "isError");
  if (is_error != nullptr && is_error->is_bool() && is_error->AsBool()) r.Status = "error";
  // The text the tool gave the model; an exit code rides along where the
  // details hold one.
  Value output = Value::Object();
  output.Set("output", Value::String(ExtractText(detail::Member(message, "content"))));
  if (details != nullptr && details->is_object()) {
    if (const Value* code = detail::Member(*details, "exitCode"); code != nullptr && code->is_number()) {
      output.Set("exitCode", *code);
    }
  }
  r.Output = std::move(output);
  r.Raw["message"] = line;
  out.push_back(std::move(r));
}

void RecordsFromMessage(const std::string& entry_id, int64_t entry_ms, const Value& message,
                        const Value& line, RecordBuilder::Calls& session_calls,
                        std::vector<Record>& out) {
  std::string role_text, model_id, model;
  StringMember(message, "role", role_text);
  StringMember(message, "modelId", model_id);
  StringMember(message, "model", model);
  const std::string role = Lower(sys::TrimSpace(role_text));
  const int64_t mts = ParseTimestamp(detail::Member(message, "timestamp"), entry_ms);
  const std::string model_name = FirstNonBlank({model_id, model});
  if (role == "toolresult" || role == "tool_result") {
    ToolResultMessage(entry_id, mts, message, line, session_calls, out);
    return;
  }
  std::vector<Block> blocks = NormalizeContentBlocks(detail::Member(message, "content"));
  std::map<std::string, CallContext> calls;
  for (size_t k = 0; k < blocks.size(); ++k) {
    Block& b = blocks[k];
    const std::string block_id = FirstNonBlank({b.ID, std::to_string(k + 1)});
    const std::string kind = Lower(sys::TrimSpace(b.Type));
    const std::string prefix = entry_id + ":" + block_id;
    Record r;
    r.TimestampMS = mts;
    r.Role = role;
    r.ModelID = model_name;
    auto text = [&] { return FirstNonBlank({b.Text, TextFromAny(b.Content)}); };
    const bool plain = kind.empty() || kind == "text";
    if (role == "user" && plain) {
      const std::string t = Trimmed(text());
      if (t.empty()) continue;
      r.Type = "user_message";
      r.NativeID = prefix + ":user";
      r.Content = t;
    } else if (role == "assistant" && plain) {
      const std::string t = Trimmed(text());
      if (t.empty()) continue;
      r.Type = "assistant_text";
      r.NativeID = prefix + ":assistant";
      r.Content = CleanAssistantText(t);
    } else if (role == "assistant" && (kind == "thinking" || kind == "reasoning")) {
      const std::string t = text();
      if (t.empty()) continue;
      r.Type = "agent_reasoning";
      r.NativeID = prefix + ":reasoning";
      r.Content = t;
    } else if (detail::IsToolCallBlock(kind)) {
      r.Type = "tool_call";
      r.NativeID = prefix + ":tool-call";
      r.CallID = FirstNonBlank({b.CallID, b.CallIDAlt, b.ID, block_id});
      r.ToolName = FirstNonBlank({b.ToolName, b.ToolNameAlt, b.Tool, b.Name});
      r.Args = detail::ParseArgs(FirstPresent({b.Input, b.Args, b.Arguments, b.Content}));
      calls[r.CallID] = CallContext{r.ToolName, r.Args};
      if (session_calls.size() >= RecordBuilder::kMaxCalls) session_calls.clear();
      session_calls[r.CallID] = {r.ToolName, r.Args};
      r.Status = "invoked";
    } else if (detail::IsToolResultBlock(kind)) {
      r.Type = "tool_result";
      r.NativeID = prefix + ":tool-result";
      r.CallID = FirstNonBlank({b.CallID, b.CallIDAlt, b.ID, block_id});
      r.ToolName = FirstNonBlank({b.ToolName, b.ToolNameAlt, b.Tool, b.Name});
      if (auto it = calls.find(r.CallID); it != calls.end()) {
        r.Args = it->second.args;
        r.ToolName = FirstNonBlank({r.ToolName, it->second.name});
      }
      r.Status = Lower(FirstNonBlank({b.Status, "success"}));
      if (b.Error != nullptr && !TextFromAny(b.Error).empty()) r.Status = "error";
      if (const Value* o = FirstPresent({b.Output, b.Result, b.Content, b.Error})) r.Output = *o;
    } else {
      continue;
    }
    r.Raw["message"] = line;
    r.Raw["block"] = std::move(b.Raw);
    out.push_back(std::move(r));
  }
  if (auto usage = UsageOf(message)) {
    const Usage& u = *usage;
    if (u.Input > 0 || u.Output > 0 || u.CacheRead > 0 || u.CacheWrite > 0 || u.Reasoning > 0 ||
        u.ReasoningTokens > 0) {
      Record r;
      r.Type = "token_usage";
      r.NativeID = entry_id + ":usage";
      r.TimestampMS = mts;
      r.ModelID = model_name;
      r.Tokens = u;
      r.Raw["message"] = line;
      out.push_back(std::move(r));
    }
  }
}

}  // namespace

namespace detail {

void NumbersAsDoubles(Value& v) {
  if (v.is_number()) {
    auto d = v.AsDouble();
    if (d) v = Value::Double(*d);
    return;
  }
  if (v.is_array()) {
    for (Value& item : v.mutable_items()) NumbersAsDoubles(item);
  } else if (v.is_object()) {
    for (json::Member& m : v.mutable_members()) NumbersAsDoubles(m.value);
  }
}

const Value* Member(const Value& obj, std::string_view key) {
  if (!obj.is_object()) return nullptr;
  if (const Value* v = obj.Find(key)) return v;
  for (const json::Member& m : obj.members()) {
    if (sys::EqualFold(m.key, key)) return &m.value;
  }
  return nullptr;
}

static std::string Underscored(std::string_view kind) {
  std::string k(kind);
  for (char& c : k) {
    if (c == '-') c = '_';
  }
  return k;
}

bool IsToolCallBlock(std::string_view kind) {
  const std::string k = Underscored(kind);
  return k == "tooluse" || k == "tool_use" || k == "toolcall" || k == "tool_call" ||
         k == "function_call";
}

bool IsToolResultBlock(std::string_view kind) {
  const std::string k = Underscored(kind);
  return k == "tooloutput" || k == "toolresult" || k == "tool_output" || k == "tool_result" ||
         k == "function_call_output";
}

std::optional<Value> ParseArgs(const Value* v) {
  if (!Present(v)) return std::nullopt;
  if (v->is_object()) return *v;
  if (v->is_string()) {
    auto parsed = json::Parse(v->text());
    if (parsed && parsed->is_object()) {
      NumbersAsDoubles(*parsed);
      return std::move(*parsed);
    }
  }
  return Value::Object({{"raw", *v}});
}

}  // namespace detail

std::string FirstNonBlank(std::initializer_list<std::string_view> texts) {
  for (std::string_view t : texts) {
    if (!sys::TrimSpace(t).empty()) return std::string(t);
  }
  return {};
}

std::string TextFromAny(const Value* v) {
  if (!Present(v)) return {};
  if (v->is_string()) return Trimmed(v->text());
  return json::Encode(*v);
}

std::string ExtractText(const Value* content) {
  for (const Block& b : NormalizeContentBlocks(content)) {
    const std::string kind = Lower(b.Type);
    if (kind == "text" || kind.empty()) return FirstNonBlank({b.Text, TextFromAny(b.Content)});
  }
  return TextFromAny(content);
}

std::string DirectoryFromAny(const Value* v) {
  if (!Present(v)) return {};
  std::optional<Value> parsed;
  const Value* obj = v;
  if (v->is_string()) {
    auto p = json::Parse(v->text());
    if (!p || !p->is_object()) return {};
    parsed = std::move(*p);
    obj = &*parsed;
  }
  if (!obj->is_object()) return {};
  for (std::string_view key : {"workspaceDir", "workspace", "cwd", "workdir", "directory", "dir",
                               "projectPath", "projectDir", "root", "rootDir"}) {
    const Value* m = detail::Member(*obj, key);
    if (m != nullptr && m->is_string() && !sys::TrimSpace(m->text()).empty()) return m->text();
  }
  return {};
}

int64_t ParseTimestamp(const Value* v, int64_t fallback) {
  if (!Present(v)) return fallback;
  if (v->is_number()) {
    auto d = v->AsDouble();
    if (!d || !std::isfinite(*d)) return fallback;
    if (*d > 0 && *d < 1e12) return static_cast<int64_t>(*d * 1000);
    if (std::fabs(*d) >= 9.2e18) return fallback;
    return static_cast<int64_t>(*d);
  }
  if (v->is_string() && !v->text().empty()) {
    if (auto t = sys::ParseRFC3339(v->text())) {
      return std::chrono::duration_cast<std::chrono::milliseconds>(t->time_since_epoch()).count();
    }
  }
  return fallback;
}

std::string CleanAssistantText(std::string_view text) {
  constexpr std::string_view kMarker = "[[reply_to_current]]";
  if (text.starts_with(kMarker)) text.remove_prefix(kMarker.size());
  return Trimmed(text);
}

std::optional<Entry> DecodeEntry(std::string_view line) {
  auto parsed = json::Parse(line);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  Entry e;
  e.Raw = std::move(*parsed);
  detail::NumbersAsDoubles(e.Raw);
  const std::pair<std::string_view, std::string*> strings[] = {
      {"type", &e.Type},       {"id", &e.ID},       {"cwd", &e.CWD},
      {"modelId", &e.ModelID}, {"model", &e.Model}, {"customType", &e.CustomType}};
  for (const auto& [key, out] : strings) {
    if (!StringMember(e.Raw, key, *out)) return std::nullopt;
  }
  auto any = [&](std::string_view key) -> const Value* {
    const Value* m = detail::Member(e.Raw, key);
    return Present(m) ? m : nullptr;
  };
  e.Timestamp = any("timestamp");
  e.Content = any("content");
  e.Error = any("error");
  e.Message = any("message");
  if (e.Message != nullptr) {
    if (!e.Message->is_object() || !MessageFits(*e.Message)) return std::nullopt;
  }
  return e;
}

Status ReadEntries(const std::string& path, const std::function<bool(Entry&&)>& entry) {
  auto f = sessionfs::OpenRegular(path);
  if (!f) return f.error();
  // Every line within the cap, an unfinished last one too; the lines are
  // decoded on the sync's threads (sessionsync::ReadJobs) and handed over in
  // order.
  const sessionfs::LineScanOptions options{.max_line_bytes = kMaxLineBytes,
                                           .hand_over_tail = true,
                                           .buffer_bytes = kReadBufferBytes};
  int64_t lines = 0;
  bool partial = false;
  Status s = sessionsync::ScanDecodedLines<std::optional<Entry>>(
      f->fd.get(), options,
      [](int64_t, std::string_view text) -> std::optional<Entry> {
        const std::string_view line = sys::TrimSpace(text);
        if (line.empty()) return std::nullopt;
        return DecodeEntry(line);
      },
      [&](int64_t, std::optional<Entry>* e) {
        if (e == nullptr || !*e) return true;
        return entry(std::move(**e));
      },
      &lines, &partial);
  if (!s) {
    if (const int e = errors::ErrnoOf(s.error()); e != 0) return sys::ErrnoError(e, "read", path);
    return s.error();
  }
  return {};
}

void RecordBuilder::Add(const Entry& entry, std::vector<Record>& out) {
  ++entries_;
  const size_t first = out.size();
  const std::string t = Lower(sys::TrimSpace(entry.Type));
  const int64_t ts = ParseTimestamp(entry.Timestamp, fallback_ms_);
  const std::string id = FirstNonBlank({entry.ID, fmt::format("line-{}", entries_)});
  auto entry_record = [&](std::string type, std::string native, std::string content) {
    Record r;
    r.Type = std::move(type);
    r.NativeID = std::move(native);
    r.Content = std::move(content);
    r.TimestampMS = ts;
    r.Raw["entry"] = entry.Raw;
    return r;
  };
  if (t == "session" || t == "session.started") {
    Record r = entry_record("session_started", id + ":session", entry.CWD);
    r.ModelID = FirstNonBlank({entry.ModelID, entry.Model});
    out.push_back(std::move(r));
  } else if (t == "message") {
    if (entry.Message != nullptr) RecordsFromMessage(id, ts, *entry.Message, entry.Raw, calls_, out);
  } else if (t == "custom_message") {
    if (Lower(sys::TrimSpace(entry.CustomType)) == "openclaw.runtime-context") {
      std::string text = TextFromAny(entry.Content);
      if (!text.empty() && !text.starts_with("Read HEARTBEAT.md")) {
        out.push_back(entry_record("context_injection", id + ":context", std::move(text)));
      }
    }
  } else if (t == "error") {
    out.push_back(entry_record("error", id + ":error",
                               FirstNonBlank({TextFromAny(entry.Content), TextFromAny(entry.Error)})));
  }
  for (size_t i = first; i < out.size(); ++i) out[i].Order = ++order_;
}

}  // namespace wispen::openclawsession
