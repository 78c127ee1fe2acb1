#include "runtimes/opencode/store/records.h"

#include <cctype>
#include <charconv>
#include <cmath>
#include <limits>

#include "runtimes/opencode/store/opencodesession_detail.h"
#include "lib/unicode/unicode.h"

namespace wispen::opencodesession {

using json::Value;

namespace {

// The member `key` of an object; null for a missing key, a JSON null, or a
// value that is no object.
using detail::Member;

const Value* Member(const Value& v, std::string_view key) { return Member(&v, key); }

// The member as an object (any size); null otherwise.
const Value* ObjectMember(const Value* v, std::string_view key) {
  const Value* m = Member(v, key);
  return m != nullptr && m->is_object() ? m : nullptr;
}

bool NonEmptyObject(const Value* v) { return v != nullptr && v->is_object() && v->size() > 0; }

std::string Text(const Value* v, std::string_view key) { return stringFromAny(Member(v, key)); }

// The first of the keys with a text.
std::string FirstText(const Value* v, std::initializer_list<std::string_view> keys) {
  for (auto key : keys) {
    std::string t = Text(v, key);
    if (!t.empty()) return t;
  }
  return "";
}

using detail::Blank;

// The integer of `key` inside the object `time` of `v`, in ms.
int64_t TimeOf(const Value* v, std::string_view key) {
  return toMillis(intFromAny(Member(ObjectMember(v, "time"), key)));
}

Value Wrap(std::string_view key, Value v) {
  Value out = Value::Object();
  out.Set(std::string(key), std::move(v));
  return out;
}

bool AnyUsage(const TokenUsage& t) {
  return t.Input > 0 || t.Output > 0 || t.Reasoning > 0 || t.CacheRead > 0 || t.CacheWrite > 0 ||
         t.CostUSD > 0;
}

// Output and metadata as one value: the output itself, or {"output",
// "metadata"} when the metadata object has a member.
std::optional<Value> WithMetadata(std::optional<Value> output, const Value* metadata) {
  if (!NonEmptyObject(metadata)) return output;
  Value out = Value::Object();
  out.Set("output", output ? std::move(*output) : Value());
  out.Set("metadata", *metadata);
  return out;
}

bool IsResult(std::string_view status) { return status == "completed" || status == "error"; }

std::optional<Record> ToolRecord(const std::string& native_id, int64_t part_time,
                                 const opencodeMessage& msg, const opencodePart& part) {
  if (!part.State || part.State->size() == 0) return std::nullopt;
  const Value* state = &*part.State;
  Record r;
  r.NativeID = native_id;
  r.Status = Text(state, "status");
  if (r.Status.empty()) r.Status = "invoked";
  const bool result = IsResult(r.Status);
  r.Type = result ? "tool_result" : "tool_call";
  if (const Value* in = ObjectMember(state, "input")) r.Args = *in;
  std::optional<Value> output;
  if (const Value* o = Member(state, "output")) {
    output = *o;
  } else if (const Value* res = Member(state, "result")) {
    output = *res;
  }
  r.Output = WithMetadata(std::move(output), Member(state, "metadata"));
  const Value* times = ObjectMember(state, "time");
  r.TimestampMS = part_time;
  if (result) {
    const int64_t end = intFromAny(Member(times, "end"));
    if (end > 0) r.TimestampMS = toMillis(end);
  } else if (NonEmptyObject(times)) {
    const int64_t start = intFromAny(Member(times, "start"));
    if (start > 0) r.TimestampMS = toMillis(start);
  }
  r.ToolName = part.Tool;
  r.CallID = Blank(part.CallID) ? part.ID : part.CallID;
  r.ModelID = msg.ModelID;
  Value raw = Wrap("part", part.Raw);
  if (std::string err = Text(state, "error"); !err.empty()) raw.Set("error", Value::String(err));
  r.Raw = std::move(raw);
  return r;
}

std::optional<Record> RecordFromPart(const opencodeMessage& msg, const opencodePart& part) {
  int64_t time = partTimestamp(part);
  if (time <= 0) time = msg.Time.Created;
  const std::string native = msg.ID + ":" + part.ID;
  if (part.Type == "tool") return ToolRecord(native, time, msg, part);
  Record r;
  r.NativeID = native;
  r.TimestampMS = time;
  r.ModelID = msg.ModelID;
  if (part.Type == "text" || part.Type == "file" || part.Type == "reasoning") {
    if (Blank(part.Text)) return std::nullopt;
    if (part.Type == "reasoning") {
      r.Type = "agent_reasoning";
    } else {
      r.Type = msg.Role == "user" ? "user_message" : "assistant_text";
    }
    r.Role = msg.Role;
    r.Content = part.Text;
    r.Raw = Wrap("part", part.Raw);
    return r;
  }
  if (part.Type == "compaction") {
    r.Type = "compaction";
    r.Raw = Wrap("part", part.Raw);
    return r;
  }
  return std::nullopt;
}

// The row's "completed" time inside its "time" object in ms, else `fallback`.
int64_t CompletedOr(const Value& data, int64_t fallback) {
  const int64_t done = TimeOf(&data, "completed");
  return done != 0 ? done : fallback;
}

std::optional<Record> SessionMessageUsage(const std::string& id, const Value& data, int64_t time,
                                          const std::string& model) {
  TokenUsage t = tokenUsageFromAny(Member(data, "tokens"));
  t.Total = t.Input + t.Output + t.Reasoning + t.CacheRead + t.CacheWrite;
  t.CostUSD = floatFromAny(Member(data, "cost"));
  if (!AnyUsage(t)) return std::nullopt;
  Record r;
  r.Type = "token_usage";
  r.NativeID = id + ":usage";
  r.MessageID = id;
  r.TimestampMS = CompletedOr(data, time);
  r.ModelID = model;
  r.Tokens = t;
  return r;
}

Record SessionToolRecord(const std::string& id, const Value& element, int64_t time,
                         const std::string& model) {
  const Value* state = ObjectMember(&element, "state");
  const Value* times = ObjectMember(&element, "time");
  Record r;
  const std::string element_id = Text(&element, "id");
  r.NativeID = id + ":" + element_id;
  r.ToolName = Text(&element, "name");
  r.CallID = element_id;
  if (const Value* in = ObjectMember(state, "input")) r.Args = *in;
  r.Status = Text(state, "status");
  if (r.Status.empty()) r.Status = "invoked";
  r.ModelID = model;
  Value raw = Wrap("part", element);
  const int64_t created = toMillis(intFromAny(Member(times, "created")));
  r.TimestampMS = created != 0 ? created : time;
  r.Type = "tool_call";
  if (IsResult(r.Status)) {
    r.Type = "tool_result";
    const int64_t completed = toMillis(intFromAny(Member(times, "completed")));
    if (completed != 0) r.TimestampMS = completed;
    std::string text;
    if (const Value* content = Member(state, "content"); content != nullptr && content->is_array()) {
      for (const Value& item : content->items()) {
        if (!item.is_object()) continue;
        std::string t = Text(&item, "text");
        if (t.empty()) continue;
        if (!text.empty()) text += "\n";
        text += t;
      }
    }
    r.Output = WithMetadata(Value::String(text), Member(state, "metadata"));
    if (std::string msg = Text(ObjectMember(state, "error"), "message"); !msg.empty()) {
      raw.Set("error", Value::String(msg));
    }
  }
  r.Raw = std::move(raw);
  return r;
}

bool IsSpaceRune(const unicode::Decoded& d) {
  return unicode::IsSpace(d.rune) && !(d.rune == unicode::kReplacement && d.width == 1);
}

}  // namespace

std::string trimText(std::string_view s) {
  size_t b = 0;
  while (b < s.size()) {
    auto d = unicode::DecodeRune(s, b);
    if (!IsSpaceRune(d)) break;
    b += static_cast<size_t>(d.width);
  }
  size_t e = s.size();
  while (e > b) {
    auto d = unicode::DecodeLastRune(s, e);
    if (!IsSpaceRune(d)) break;
    e -= static_cast<size_t>(d.width);
  }
  return std::string(s.substr(b, e - b));
}

int64_t toMillis(int64_t v) {
  if (v >= 1 && v <= 999'999'999'999) return v * 1000;
  return v;
}

std::string stringFromAny(const Value* v) {
  if (v == nullptr || !v->is_string()) return "";
  return trimText(v->text());
}

namespace {

// A base-10 integer with an optional sign; nullopt when it does not parse;
// beyond the range, the nearest bound.
std::optional<int64_t> ParseInt(std::string_view s) {
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  uint64_t n = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
  (void)p;
  constexpr uint64_t kMax = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  if (ec == std::errc::result_out_of_range || n > kMax + (neg ? 1 : 0)) {
    return neg ? std::numeric_limits<int64_t>::min() : std::numeric_limits<int64_t>::max();
  }
  if (neg) return n == kMax + 1 ? std::numeric_limits<int64_t>::min() : -static_cast<int64_t>(n);
  return static_cast<int64_t>(n);
}

int64_t Truncate(double d) {
  if (std::isnan(d)) return 0;
  if (d >= 9.2233720368547758e18) return std::numeric_limits<int64_t>::max();
  if (d <= -9.2233720368547758e18) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(d);
}

std::optional<double> ParseFloat(std::string_view s) {
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  double d = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), d);
  if (p != s.data() + s.size()) return std::nullopt;
  if (ec == std::errc::result_out_of_range) {
    return s[0] == '-' ? -std::numeric_limits<double>::infinity()
                       : std::numeric_limits<double>::infinity();
  }
  if (ec != std::errc()) return std::nullopt;
  return d;
}

}  // namespace

int64_t intFromAny(const Value* v) {
  if (v == nullptr) return 0;
  if (v->is_number()) {
    if (auto i = v->AsInt64()) return *i;
    if (auto d = v->AsDouble()) return Truncate(*d);
    // Out of the double range: the sign of the digits decides.
    return !v->text().empty() && v->text()[0] == '-' ? std::numeric_limits<int64_t>::min()
                                                      : std::numeric_limits<int64_t>::max();
  }
  if (v->is_string()) return ParseInt(trimText(v->text())).value_or(0);
  return 0;
}

double floatFromAny(const Value* v) {
  if (v == nullptr) return 0;
  if (v->is_number()) return v->AsDouble().value_or(0);
  if (v->is_string()) return ParseFloat(trimText(v->text())).value_or(0);
  return 0;
}

std::optional<int32_t> exitCodeFromAny(const Value* v) {
  if (v == nullptr) return std::nullopt;
  std::optional<int64_t> n;
  if (v->is_number()) {
    auto d = v->AsDouble();
    if (!d || std::trunc(*d) != *d) return std::nullopt;
    if (*d < std::numeric_limits<int32_t>::min() || *d > std::numeric_limits<int32_t>::max()) {
      return std::nullopt;
    }
    return static_cast<int32_t>(*d);
  }
  if (!v->is_string()) return std::nullopt;
  const std::string t = trimText(v->text());
  n = ParseInt(t);
  if (!n || *n < std::numeric_limits<int32_t>::min() || *n > std::numeric_limits<int32_t>::max()) {
    return std::nullopt;
  }
  return static_cast<int32_t>(*n);
}

TokenUsage tokenUsageFromAny(const Value* v) {
  TokenUsage t;
  if (v == nullptr || !v->is_object()) return t;
  t.Input = intFromAny(Member(v, "input"));
  t.Output = intFromAny(Member(v, "output"));
  t.Reasoning = intFromAny(Member(v, "reasoning"));
  t.Total = intFromAny(Member(v, "total"));
  const Value* cache = ObjectMember(v, "cache");
  t.CacheRead = intFromAny(Member(cache, "read"));
  t.CacheWrite = intFromAny(Member(cache, "write"));
  return t;
}

std::string opencodeModel(const Value& obj) {
  if (std::string m = Text(&obj, "model"); !m.empty()) return m;
  const std::string provider = FirstText(&obj, {"providerID", "provider_id"});
  const std::string model = FirstText(&obj, {"modelID", "model_id"});
  if (!provider.empty() && !model.empty()) return provider + "/" + model;
  const Value* nested = ObjectMember(&obj, "model");
  if (!NonEmptyObject(nested)) nested = ObjectMember(&obj, "modelInfo");
  if (!NonEmptyObject(nested)) nested = ObjectMember(&obj, "model_info");
  const std::string p = FirstText(nested, {"providerID", "provider_id", "provider"});
  const std::string m = FirstText(nested, {"modelID", "model_id", "id", "name"});
  if (!p.empty() && !m.empty()) return p + "/" + m;
  return m;
}

namespace {

Value ParseObject(std::string_view text) {
  if (text.empty()) return Value::Object();
  auto v = json::Parse(text);
  if (!v || !v->is_object()) return Value::Object();
  return std::move(*v);
}

bool TrueValue(const Value* v) {
  if (v == nullptr) return false;
  if (v->is_bool()) return v->AsBool();
  if (v->is_string()) {
    const std::string& t = v->text();
    if (t.size() != 4) return false;
    for (size_t i = 0; i < 4; ++i) {
      if (std::tolower(static_cast<unsigned char>(t[i])) != "true"[i]) return false;
    }
    return true;
  }
  return false;
}

}  // namespace

opencodeMessage messageFromMap(const Value& obj) {
  opencodeMessage m;
  if (!obj.is_object()) return m;
  m.ID = Text(&obj, "id");
  m.SessionID = FirstText(&obj, {"sessionID", "session_id"});
  m.Role = Text(&obj, "role");
  m.ModelID = opencodeModel(obj);
  m.Summary = TrueValue(Member(obj, "summary"));
  m.ParentID = FirstText(&obj, {"parentID", "parent_id"});
  if (const Value* err = ObjectMember(&obj, "error")) m.Error = *err;
  m.Time.Created = TimeOf(&obj, "created");
  m.Time.Completed = TimeOf(&obj, "completed");
  m.Tokens = tokenUsageFromAny(Member(obj, "tokens"));
  const double cost = floatFromAny(Member(obj, "cost"));
  if (cost > 0) {
    m.Cost = cost;
    m.Tokens.CostUSD = cost;
  }
  m.Raw = obj;
  return m;
}

opencodeMessage parseMessageJSON(std::string_view text) { return messageFromMap(ParseObject(text)); }

opencodePart partFromMap(const Value& obj) {
  opencodePart p;
  if (!obj.is_object()) return p;
  p.ID = Text(&obj, "id");
  p.SessionID = FirstText(&obj, {"sessionID", "session_id"});
  p.MessageID = FirstText(&obj, {"messageID", "message_id"});
  p.Type = Text(&obj, "type");
  p.Text = Text(&obj, "text");
  p.Tool = Text(&obj, "tool");
  p.CallID = FirstText(&obj, {"callID", "call_id"});
  if (const Value* st = ObjectMember(&obj, "state")) p.State = *st;
  p.TimeCreated = TimeOf(&obj, "start");
  if (p.TimeCreated == 0) p.TimeCreated = TimeOf(&obj, "created");
  p.Raw = obj;
  return p;
}

opencodePart parsePartJSON(std::string_view text) { return partFromMap(ParseObject(text)); }

int64_t partTimestamp(const opencodePart& part) {
  if (part.TimeCreated > 0) return part.TimeCreated;
  const Value* times = ObjectMember(&part.Raw, "time");
  if (!NonEmptyObject(times)) return 0;
  const int64_t start = intFromAny(Member(times, "start"));
  if (start != 0) return toMillis(start);
  return toMillis(intFromAny(Member(times, "created")));
}

std::vector<Record> recordsFromMessages(const std::vector<opencodeMessage>& messages,
                                        const PartsByMessage& parts) {
  std::vector<Record> out;
  int64_t order = 1;
  static const std::vector<opencodePart> kNone;
  for (const opencodeMessage& msg : messages) {
    if (msg.Role == "assistant" && msg.Summary) continue;
    auto it = parts.find(msg.ID);
    const std::vector<opencodePart>& own = it == parts.end() ? kNone : it->second;
    for (const opencodePart& part : own) {
      auto r = RecordFromPart(msg, part);
      if (!r) continue;
      r->Order = order++;
      out.push_back(std::move(*r));
    }
    const int64_t end_time = msg.Time.Completed != 0 ? msg.Time.Completed : msg.Time.Created;
    if (msg.Role == "assistant" && AnyUsage(msg.Tokens)) {
      Record r;
      r.Order = order++;
      r.Type = "token_usage";
      r.NativeID = msg.ID + ":usage";
      r.MessageID = msg.ID;
      r.TimestampMS = end_time;
      r.ModelID = msg.ModelID;
      r.Tokens = msg.Tokens;
      out.push_back(std::move(r));
    }
    if (own.empty() && msg.Error && msg.Error->size() > 0) {
      Record r;
      r.Order = order++;
      r.Type = "error";
      r.NativeID = msg.ID + ":error";
      r.TimestampMS = end_time;
      r.Content = FirstText(&*msg.Error, {"message", "name", "type"});
      r.ModelID = msg.ModelID;
      r.Raw = Wrap("message", msg.Raw);
      out.push_back(std::move(r));
    }
  }
  return out;
}

std::vector<Record> sessionMessageRecords(const std::string& id, std::string_view type,
                                          int64_t time_ms, const Value& data) {
  std::vector<Record> out;
  const std::string model = opencodeModel(data);
  if (type == "user") {
    std::string text = Text(&data, "text");
    if (Blank(text)) return out;
    Record r;
    r.Type = "user_message";
    r.NativeID = id;
    r.TimestampMS = time_ms;
    r.Role = "user";
    r.Content = std::move(text);
    r.ModelID = model;
    out.push_back(std::move(r));
    return out;
  }
  if (type == "shell") {
    Record r;
    r.NativeID = id;
    r.ToolName = "bash";
    if (Text(&data, "status") == "running") {
      r.Status = "running";
      r.Type = "tool_call";
    } else {
      r.Status = "completed";
      r.Type = "tool_result";
    }
    Value output = Value::Object();
    output.Set("output", Value::String(Text(ObjectMember(&data, "output"), "output")));
    if (const Value* exit = data.Find("exit")) output.Set("metadata", Wrap("exit", *exit));
    r.Output = std::move(output);
    Value args = Value::Object();
    args.Set("command", Value::String(Text(&data, "command")));
    r.Args = std::move(args);
    r.CallID = Text(&data, "shellID");
    if (Blank(r.CallID)) r.CallID = id;
    r.TimestampMS = CompletedOr(data, time_ms);
    r.Raw = Wrap("message", data);
    out.push_back(std::move(r));
    return out;
  }
  if (type == "assistant") {
    const Value* content = Member(data, "content");
    const bool list = content != nullptr && content->is_array();
    if (list) {
      const std::vector<Value>& items = content->items();
      for (size_t i = 0; i < items.size(); ++i) {
        const Value& el = items[i];
        if (!el.is_object()) continue;
        const std::string el_type = Text(&el, "type");
        if (el_type == "text" || el_type == "reasoning") {
          std::string text = Text(&el, "text");
          if (Blank(text)) continue;
          Record r;
          r.Type = el_type == "text" ? "assistant_text" : "agent_reasoning";
          r.NativeID = id + ":" + std::to_string(i);
          r.Role = "assistant";
          r.Content = std::move(text);
          r.ModelID = model;
          r.TimestampMS = time_ms;
          r.Raw = Wrap("part", el);
          out.push_back(std::move(r));
        } else if (el_type == "tool") {
          out.push_back(SessionToolRecord(id, el, time_ms, model));
        }
      }
    }
    if (auto usage = SessionMessageUsage(id, data, time_ms, model)) out.push_back(std::move(*usage));
    const bool no_content = !list || content->items().empty();
    const Value* err = ObjectMember(&data, "error");
    if (no_content && NonEmptyObject(err)) {
      Record r;
      r.Type = "error";
      r.NativeID = id + ":error";
      r.TimestampMS = CompletedOr(data, time_ms);
      r.Content = FirstText(err, {"message", "type"});
      r.ModelID = model;
      r.Raw = Wrap("message", data);
      out.push_back(std::move(r));
    }
    return out;
  }
  if (type == "compaction") {
    Record r;
    r.Type = "compaction";
    r.NativeID = id;
    r.TimestampMS = time_ms;
    r.ModelID = model;
    r.Raw = Wrap("message", data);
    out.push_back(std::move(r));
    if (auto usage = SessionMessageUsage(id, data, time_ms, model)) out.push_back(std::move(*usage));
    return out;
  }
  return out;
}

Result<std::vector<Record>> readSessionMessages(sqlite::Database& db, const std::string& session_id,
                                                std::string_view word, int64_t latest_ms,
                                                int64_t first_order) {
  // The bound is in milliseconds; a time_created kept in seconds is put into
  // milliseconds by the same rule as every other time before the comparison.
  static constexpr std::string_view kQuery =
      "SELECT id, type, time_created, data FROM session_message WHERE session_id = ? AND "
      "(CASE WHEN time_created BETWEEN 1 AND 999999999999 THEN time_created * 1000 "
      "ELSE time_created END) > ? ORDER BY seq";
  std::vector<Record> out;
  int64_t order = first_order;
  Status q = db.Query(kQuery, {session_id, latest_ms}, [&](const sqlite::Statement& row) -> Status {
    const std::string id = row.Text(0);
    const std::string type = row.Text(1);
    const int64_t time = row.IsNull(2) ? 0 : toMillis(row.Int(2));
    const Value data = ParseObject(row.Text(3));
    for (Record& r : sessionMessageRecords(id, type, time, data)) {
      r.Order = order++;
      out.push_back(std::move(r));
    }
    return {};
  });
  if (!q) return errors::Wrap(q.error(), "read {} session messages", word);
  return out;
}

}  // namespace wispen::opencodesession
