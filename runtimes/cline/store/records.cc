#include "runtimes/cline/store/records.h"

#include <charconv>
#include <cmath>
#include <deque>
#include <limits>
#include <map>

#include "lib/json/writer.h"
#include "lib/sys/sys.h"
#include "pkg/morvellanobserve/event/event.h"
#include "runtimes/catalog/catalog.h"
#include "runtimes/cline/store/clinesession_detail.h"

namespace wispen::clinesession {

using json::Value;

namespace detail {

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string Trim(std::string_view s) { return std::string(sys::TrimSpace(s)); }

}  // namespace detail

namespace {

using detail::Lower;
using detail::Trim;

using detail::Blank;

using detail::Member;

// The member when present and not null.
const Value* Present(const Value* obj, std::string_view key) {
  const Value* v = Member(obj, key);
  return v != nullptr && !v->is_null() ? v : nullptr;
}

const Value* ObjectMember(const Value* obj, std::string_view key) {
  const Value* v = Member(obj, key);
  return v != nullptr && v->is_object() ? v : nullptr;
}

using detail::Str;

// Position of `needle` in `hay` ignoring ASCII letter case, from `from`.
size_t FindFold(std::string_view hay, std::string_view needle, size_t from = 0) {
  if (needle.size() > hay.size()) return std::string_view::npos;
  for (size_t i = from; i + needle.size() <= hay.size(); ++i) {
    bool ok = true;
    for (size_t j = 0; j < needle.size(); ++j) {
      char a = hay[i + j];
      char b = needle[j];
      if (a >= 'A' && a <= 'Z') a = static_cast<char>(a - 'A' + 'a');
      if (b >= 'A' && b <= 'Z') b = static_cast<char>(b - 'A' + 'a');
      if (a != b) {
        ok = false;
        break;
      }
    }
    if (ok) return i;
  }
  return std::string_view::npos;
}

bool StartsWith(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && s.compare(0, prefix.size(), prefix) == 0;
}

// Reads a floating-point text the way a general number parser does: an
// optional sign, digits with fraction and exponent, or inf/nan words.
std::optional<double> ParseFloat(std::string_view s) {
  if (s.empty()) return std::nullopt;
  bool neg = false;
  std::string_view body = s;
  if (body.front() == '+' || body.front() == '-') {
    neg = body.front() == '-';
    body.remove_prefix(1);
    if (body.empty() || body.front() == '+' || body.front() == '-') return std::nullopt;
  }
  std::string lower = Lower(body);
  if (lower == "inf" || lower == "infinity") {
    return neg ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
  }
  if (lower == "nan") return std::numeric_limits<double>::quiet_NaN();
  double d = 0;
  auto [p, ec] =
      std::from_chars(body.data(), body.data() + body.size(), d, std::chars_format::general);
  if (p != body.data() + body.size()) return std::nullopt;
  if (ec == std::errc::result_out_of_range) {
    // Overflow gives infinity; underflow gives zero.
    bool big = false;
    size_t e = lower.find('e');
    if (e == std::string::npos || lower[e + 1] != '-') big = true;
    d = big ? std::numeric_limits<double>::infinity() : 0.0;
  } else if (ec != std::errc()) {
    return std::nullopt;
  }
  for (char c : lower) {
    if (c == 'i' || c == 'n' || c == 'x' || c == 'p') return std::nullopt;
  }
  return neg ? -d : d;
}

int64_t TimestampFromFloat(double f, int64_t fallback) {
  if (std::isnan(f) || f <= 0 || std::isinf(f)) return fallback;
  if (f < 1e12) return static_cast<int64_t>(f * 1000);
  if (f >= 9.2e18) return fallback;
  return static_cast<int64_t>(f);
}

Value OneString(std::string s) { return Value::String(std::move(s)); }

struct ToolState {
  std::string Name;
  Value Args;
};

struct TextResult {
  std::string CallID;
  std::string ToolName;
  std::string Output;
  Value Args = Value::Object();  // the paired call's, when one is pending
};

std::string assistantToolMessage(std::string_view name, const Value& args) {
  if (name == "attempt_completion") return Str(&args, "result");
  if (name == "ask_followup_question") return Str(&args, "question");
  // Plan mode answers the user through this tool: its response is the reply.
  if (name == "plan_mode_respond") return Str(&args, "response");
  return "";
}

class Normalizer {
 public:
  explicit Normalizer(const TraceRef& ref) : ref_(ref) {}

  std::vector<Record> Run(const std::vector<Entry>& entries) {
    for (const Entry& e : entries) Consume(e);
    return std::move(out_);
  }

 private:
  void Consume(const Entry& e) {
    std::string role = Lower(Trim(e.Role));
    if (role != "user" && role != "assistant") return;
    // The runtime's own reminders inside a run ("[SYSTEM] This run is not
    // complete until you call ...") are user-role entries it marks with the
    // run span they belong to; the user wrote none of them.
    if (role == "user" && e.RunSpanMarked) return;
    std::string model = firstNonEmpty({e.ModelID, e.Model, Str(e.ModelInfo, "modelId"),
                                       Str(e.ModelInfo, "model"), Str(e.ModelInfo, "id"), model_});
    if (!model.empty()) model_ = model;
    const int64_t ts = parseTimestampMS(e.Timestamp, ref_.UpdatedAtUnixMS);
    const size_t first = out_.size();

    std::deque<Value> owned;
    std::vector<const Value*> blocks = Blocks(e, owned);
    for (const Value* block : blocks) {
      std::vector<Record> made = FromBlock(*block, role, e);
      for (Record& r : made) Push(std::move(r), e, ts, model);
    }
    if (out_.size() == first) {
      std::string text = firstNonEmpty({extractText(e.Content), e.Text, e.Message});
      std::string visible = extractVisibleText(role, text);
      if (!visible.empty()) {
        Record r;
        r.Type = role == "user" ? "user_message" : "agent_text";
        r.Content = std::move(visible);
        Push(std::move(r), e, ts, model);
      }
    }
    if (role != "assistant") return;
    std::optional<TokenUsage> usage =
        e.Metrics != nullptr ? detail::tokenUsage(e.Metrics) : detail::tokenUsage(e.Usage);
    if (!usage) return;
    for (size_t i = out_.size(); i > first; --i) {
      Record& r = out_[i - 1];
      if (r.Type == "agent_text" || r.Type == "agent_reasoning" || r.Type == "tool_call") {
        r.Tokens = usage;
        return;
      }
    }
  }

  void Push(Record r, const Entry& e, int64_t ts, const std::string& model) {
    r.Order = next_++;
    r.TimestampMS = ts;
    r.ModelID = model;
    r.Raw = e.Raw;
    out_.push_back(std::move(r));
  }

  // Content, then Text, then Message: the first that qualifies.
  static std::vector<const Value*> Blocks(const Entry& e, std::deque<Value>& owned) {
    std::vector<const Value*> out;
    if (const Value* c = e.Content; c != nullptr && !c->is_null()) {
      if (c->is_array()) {
        for (const Value& item : c->items()) out.push_back(&item);
        return out;
      }
      if (!c->is_string() || !Blank(c->text())) {
        out.push_back(c);
        return out;
      }
    }
    for (const std::string* s : {&e.Text, &e.Message}) {
      if (!Blank(*s)) {
        owned.push_back(Value::String(*s));
        out.push_back(&owned.back());
        return out;
      }
    }
    return out;
  }

  // The records of one block, main record first. Orders are given on push;
  // `next_` is the order the first of them will take.
  std::vector<Record> FromBlock(const Value& block, const std::string& role, const Entry& e) {
    std::vector<Record> out;
    if (block.is_string()) {
      if (auto r = FromText(block.text(), role, e)) out.push_back(std::move(*r));
      return out;
    }
    if (!block.is_object()) return out;
    std::string kind = Lower(Str(&block, "type"));
    if (kind.empty() || kind == "text") {
      std::string text = firstNonEmpty(
          {extractText(Member(&block, "text")), extractText(Member(&block, "content")),
           extractText(Member(&block, "value")), extractText(Member(&block, "message"))});
      if (auto r = FromText(text, role, e)) out.push_back(std::move(*r));
    } else if (kind == "thinking" || kind == "reasoning" || kind == "redacted_thinking") {
      if (role != "assistant") return out;
      std::string text = firstNonEmpty({extractText(Member(&block, "thinking")),
                                        extractText(Member(&block, "text")),
                                        extractText(Member(&block, "content"))});
      if (Blank(text)) return out;
      Record r;
      r.Type = "agent_reasoning";
      r.Content = std::move(text);
      out.push_back(std::move(r));
    } else if (kind == "tool_use" || kind == "tool-call" || kind == "tool_call") {
      ToolCall(block, role, e, out);
    } else if (kind == "tool_result" || kind == "tool-result" || kind == "tool_response") {
      ToolResult(block, role, e, out);
    }
    return out;
  }

  void ToolCall(const Value& block, const std::string& role, const Entry& e,
                std::vector<Record>& out) {
    std::string id =
        firstNonEmpty({Str(&block, "id"), Str(&block, "tool_use_id"), Str(&block, "callId"),
                       fmt::format("entry-{}-call-{}", e.Order, next_)});
    std::string name = firstNonEmpty({Str(&block, "name"), Str(&block, "toolName"), "unknown"});
    const Value* raw_args = Present(&block, "input");
    if (raw_args == nullptr) raw_args = Present(&block, "args");
    if (raw_args == nullptr) raw_args = Present(&block, "arguments");
    Value args = detail::parseToolArgs(raw_args);
    pending_[id] = ToolState{name, args};
    Record call;
    call.Type = "tool_call";
    call.ToolName = name;
    call.CallID = id;
    call.Args = args;
    out.push_back(std::move(call));
    if (role != "assistant") return;
    std::string message = assistantToolMessage(name, args);
    if (message.empty()) return;
    Record text;
    text.Type = "agent_text";
    text.Content = std::move(message);
    out.push_back(std::move(text));
  }

  void ToolResult(const Value& block, const std::string& role, const Entry& e,
                  std::vector<Record>& out) {
    std::string id = firstNonEmpty({Str(&block, "tool_use_id"), Str(&block, "callId"),
                                    Str(&block, "id"), fmt::format("entry-{}-call", e.Order)});
    ToolState state;
    if (auto it = pending_.find(id); it != pending_.end()) state = it->second;
    std::string name =
        firstNonEmpty({state.Name, Str(&block, "name"), Str(&block, "toolName"), "unknown"});
    const Value* output = Present(&block, "content");
    if (output == nullptr) output = Present(&block, "output");
    if (output == nullptr) output = Present(&block, "result");
    Record r;
    r.Type = "tool_result";
    r.ToolName = name;
    r.CallID = id;
    r.Args = state.Args.is_object() ? state.Args : Value::Object();
    if (output != nullptr) r.Output = *output;
    r.OutputText = detail::extractToolResultOutput(output);
    const Value* is_error = Member(&block, "is_error");
    bool failed = (is_error != nullptr && is_error->is_bool() && is_error->AsBool()) ||
                  Lower(Str(&block, "status")) == "error";
    r.Status = failed ? "error" : "success";
    pending_.erase(id);
    std::string output_text = r.OutputText;
    out.push_back(std::move(r));
    if (role == "user" && name == "attempt_completion") {
      std::string feedback = extractTaggedText(output_text, "feedback");
      if (!feedback.empty()) {
        Record msg;
        msg.Type = "user_message";
        msg.Content = std::move(feedback);
        out.push_back(std::move(msg));
      }
    }
  }

  std::optional<Record> FromText(std::string_view text, const std::string& role, const Entry& e) {
    if (role == "user") {
      if (auto parsed = ParseTextResult(text, fmt::format("entry-{}-call", e.Order))) {
        Record r;
        r.Type = "tool_result";
        r.CallID = parsed->CallID;
        r.ToolName = parsed->ToolName;
        r.Output = OneString(parsed->Output);
        r.OutputText = parsed->Output;
        r.Args = std::move(parsed->Args);
        r.Status = "success";
        return r;
      }
    }
    std::string visible = extractVisibleText(role, text);
    if (visible.empty()) return std::nullopt;
    Record r;
    r.Type = role == "user" ? "user_message" : "agent_text";
    r.Content = std::move(visible);
    return r;
  }

  // "[tool for 'x'] Result: ..." written by the runtime into a user text.
  std::optional<TextResult> ParseTextResult(std::string_view raw, const std::string& fallback) {
    std::string text = Trim(raw);
    if (text.empty() || text[0] != '[') return std::nullopt;
    // The label's argument is quoted text that may hold brackets itself
    // ("[search_files for 'a[b]'] Result:"): the label ends at the first
    // "]" that "Result:" follows.
    size_t close = text.find(']');
    std::string rest;
    while (close != std::string::npos) {
      rest = Trim(std::string_view(text).substr(close + 1));
      if (StartsWith(rest, "Result:")) break;
      close = text.find(']', close + 1);
    }
    if (close == std::string::npos || close < 2) return std::nullopt;
    std::string label = text.substr(1, close - 1);
    size_t f = FindFold(label, " for ", 1);
    if (f != std::string::npos) label = label.substr(0, f);
    std::string tool = Trim(label);
    TextResult out;
    out.CallID = fallback;
    out.ToolName = tool;
    const std::string key = detail::normalizeToolKey(tool);
    for (const auto& [id, state] : pending_) {
      if (detail::normalizeToolKey(state.Name) == key) {
        out.CallID = id;
        out.ToolName = state.Name;
        if (state.Args.is_object()) out.Args = state.Args;
        break;
      }
    }
    out.Output = Trim(std::string_view(rest).substr(7));
    return out;
  }

  const TraceRef& ref_;
  std::vector<Record> out_;
  int64_t next_ = 1;
  std::string model_;
  // Ordered by call id, so a text result matching several pending calls of
  // one tool always pairs with the same one.
  std::map<std::string, ToolState> pending_;
};

}  // namespace

Entry ParseEntry(std::shared_ptr<const json::Value> object, int64_t order) {
  Entry e;
  e.Order = order;
  const Value* o = object.get();
  e.Role = Str(o, "role");
  e.Content = Member(o, "content");
  e.Text = Str(o, "text");
  e.Message = Str(o, "message");
  e.ID = firstNonEmpty({Str(o, "id"), Str(o, "uuid"), Str(o, "messageId")});
  e.Model = Str(o, "model");
  e.ModelID = firstNonEmpty({Str(o, "modelId"), Str(o, "model_id")});
  e.ModelInfo = ObjectMember(o, "modelInfo");
  if (e.ModelInfo == nullptr) e.ModelInfo = ObjectMember(o, "model_info");
  e.Metrics = ObjectMember(o, "metrics");
  e.Usage = ObjectMember(o, "usage");
  e.RunSpanMarked = Member(ObjectMember(o, "metadata"), "userRunSpan") != nullptr;
  for (auto key : {"ts", "timestamp", "time"}) {
    if (const Value* v = Present(o, key)) {
      e.Timestamp = v;
      break;
    }
  }
  e.Raw = std::move(object);
  return e;
}

std::vector<Record> RecordsFromEntries(const std::vector<Entry>& entries, const TraceRef& ref) {
  return Normalizer(ref).Run(entries);
}

std::string stringValue(const Value* v) {
  if (v == nullptr || !v->is_string()) return "";
  return Trim(v->text());
}

int64_t intValue(const Value* v) {
  if (v == nullptr) return 0;
  if (v->is_number()) {
    if (auto i = v->AsInt64()) return *i;
    auto d = v->AsDouble();
    if (!d || std::isnan(*d)) return 0;
    if (*d >= 9.2233720368547758e18) return std::numeric_limits<int64_t>::max();
    if (*d <= -9.2233720368547758e18) return std::numeric_limits<int64_t>::min();
    return static_cast<int64_t>(*d);
  }
  if (!v->is_string()) return 0;
  std::string s = Trim(v->text());
  std::string_view body = s;
  if (!body.empty() && body.front() == '+') body.remove_prefix(1);
  if (body.empty()) return 0;
  int64_t n = 0;
  auto [p, ec] = std::from_chars(body.data(), body.data() + body.size(), n, 10);
  if (p != body.data() + body.size()) return 0;
  if (ec == std::errc::result_out_of_range) {
    return body.front() == '-' ? std::numeric_limits<int64_t>::min()
                               : std::numeric_limits<int64_t>::max();
  }
  if (ec != std::errc()) return 0;
  return n;
}

double floatValue(const Value* v) {
  if (v == nullptr) return 0;
  if (v->is_number()) {
    auto d = v->AsDouble();
    if (d) return *d;
    auto parsed = ParseFloat(v->text());
    return parsed ? *parsed : 0;
  }
  if (!v->is_string()) return 0;
  auto parsed = ParseFloat(Trim(v->text()));
  return parsed ? *parsed : 0;
}

std::string firstNonEmpty(std::initializer_list<std::string_view> candidates) {
  for (std::string_view c : candidates) {
    std::string_view t = sys::TrimSpace(c);
    if (!t.empty()) return std::string(t);
  }
  return "";
}

int64_t parseTimestampMS(const Value* v, int64_t fallback) {
  if (v == nullptr || v->is_null()) return fallback;
  if (v->is_number()) {
    auto d = v->AsDouble();
    if (!d) return fallback;
    return TimestampFromFloat(*d, fallback);
  }
  if (!v->is_string()) return fallback;
  if (auto f = ParseFloat(Trim(v->text()))) return TimestampFromFloat(*f, fallback);
  auto t = morvellanobserve::DefaultParseTimestamp(v->text());
  if (!t) return fallback;
  return t->unix_seconds * 1000 + t->nanos / 1000000;
}

std::string extractText(const Value* v) {
  if (v == nullptr) return "";
  if (v->is_string()) return Trim(v->text());
  if (v->is_array()) {
    std::string out;
    for (const Value& item : v->items()) {
      std::string t = extractText(&item);
      if (t.empty()) continue;
      if (!out.empty()) out += "\n\n";
      out += t;
    }
    return out;
  }
  if (v->is_object()) {
    const Value* type = v->Find("type");
    if (type != nullptr && type->is_string() && Trim(type->text()) == "image") return "";
    return firstNonEmpty(
        {Str(v, "text"), Str(v, "content"), Str(v, "message"), Str(v, "value"), Str(v, "output")});
  }
  return "";
}

std::string extractTaggedText(std::string_view text, std::string_view tag) {
  const std::string open = "<" + std::string(tag);
  size_t start = FindFold(text, open);
  if (start == std::string_view::npos) return "";
  size_t gt = text.find('>', start);
  if (gt == std::string_view::npos) return "";
  const std::string close = "</" + std::string(tag) + ">";
  size_t end = FindFold(text, close, gt + 1);
  if (end == std::string_view::npos) return "";
  return Trim(text.substr(gt + 1, end - gt - 1));
}

std::string extractVisibleText(std::string_view role, std::string_view raw) {
  std::string text = Trim(raw);
  if (text.empty()) return "";
  if (role == "assistant") return text;
  for (auto tag : {"user_message", "user_input", "feedback", "task"}) {
    std::string tagged = extractTaggedText(text, tag);
    if (!tagged.empty()) return tagged;
  }
  // Texts the runtime writes into the user's turn itself: the notice of a
  // resumed task (the user's own words, when any, come in a tagged block of
  // their own), its to-do list reminders, the note that no new message came,
  // and the output of a command it ran for a completion.
  if (StartsWith(text, "[TASK RESUMPTION]") || StartsWith(text, "# TODO LIST UPDATE REQUIRED") ||
      StartsWith(text, "(The user did not provide a new message") ||
      StartsWith(text, "Command failed with exit code")) {
    return "";
  }
  if (text.find("<environment_details>") != std::string::npos ||
      StartsWith(text, "# task_progress") || StartsWith(text, "[ERROR] You did not use a tool") ||
      StartsWith(text, "New instructions for task continuation:") ||
      StartsWith(text, "The user has provided feedback on the results.") ||
      StartsWith(text, "Command executed.\nOutput:")) {
    return "";
  }
  return text;
}

namespace detail {

std::optional<TokenUsage> tokenUsage(const Value* v) {
  if (v == nullptr || !v->is_object()) return std::nullopt;
  auto first = [&](std::initializer_list<std::string_view> keys) -> const Value* {
    for (std::string_view k : keys) {
      if (const Value* got = Present(v, k)) return got;
    }
    return nullptr;
  };
  TokenUsage u;
  // The task histories of the editor extension keep {"tokens": {"prompt",
  // "completion", "cached"}}, where the prompt count leaves the cache reads
  // out; the CLI's counts follow the runtime's declared meaning.
  if (const Value* tokens = ObjectMember(v, "tokens")) {
    u.Input = intValue(Present(tokens, "prompt"));
    u.Output = intValue(Present(tokens, "completion"));
    u.CacheRead = intValue(Present(tokens, "cached"));
    u.CostUSD = floatValue(first({"cost", "totalCost", "total_cost"}));
    if (u.Input == 0 && u.Output == 0 && u.CacheRead == 0 && u.CostUSD == 0) return std::nullopt;
    return u;
  }
  // The CLI's "inputTokens"; the editor extension's "tokensIn" leaves the
  // cache reads out, as its "tokens" record does.
  const Value* cli_input = first({"inputTokens", "input_tokens"});
  u.InputIncludesCacheReads =
      cli_input != nullptr &&
      runtimes::catalog::Describe(runtimes::catalog::Runtime::kCline).input_includes_cache_reads;
  u.Input = intValue(cli_input != nullptr ? cli_input : first({"tokensIn", "promptTokens"}));
  u.Output = intValue(first({"outputTokens", "output_tokens", "tokensOut", "completionTokens"}));
  u.CacheRead = intValue(first({"cacheReadTokens", "cache_read_tokens", "cachedTokens"}));
  u.CacheWrite = intValue(first({"cacheWriteTokens", "cache_write_tokens", "cacheCreationTokens"}));
  u.Reasoning = intValue(first({"thoughtsTokenCount", "reasoningTokenCount", "reasoningTokens"}));
  u.CostUSD = floatValue(first({"totalCost", "total_cost", "costUsd", "cost_usd", "cost"}));
  if (u.Input == 0 && u.Output == 0 && u.CacheRead == 0 && u.CacheWrite == 0 && u.Reasoning == 0 &&
      u.CostUSD == 0) {
    return std::nullopt;
  }
  return u;
}

std::string extractToolResultOutput(const Value* v) {
  std::string text = extractText(v);
  if (!text.empty()) return text;
  if (v == nullptr || v->is_null()) return "(no output)";
  return json::Encode(*v, json::WriteOptions{.indent = true});
}

Value parseToolArgs(const Value* v) {
  if (v == nullptr || v->is_null()) return Value::Object();
  if (v->is_object()) return *v;
  if (v->is_string()) {
    if (auto parsed = json::Parse(v->text()); parsed && parsed->is_object()) return *parsed;
  }
  Value out = Value::Object();
  out.Set("raw", *v);
  return out;
}

std::string normalizeToolKey(std::string_view name) {
  std::string out;
  for (char c : Lower(name)) {
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) out.push_back(c);
  }
  return out;
}

}  // namespace detail
}  // namespace wispen::clinesession
