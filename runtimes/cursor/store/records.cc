#include "runtimes/cursor/store/records.h"

#include <fmt/core.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <chrono>
#include <cmath>
#include <limits>
#include <map>

#include "runtimes/cursor/store/cursorsession_detail.h"
#include "lib/json/writer.h"
#include "lib/sys/sys.h"
#include "lib/unicode/unicode.h"

namespace wispen::cursorsession {

using json::Value;

namespace {

constexpr size_t kMaxTranscriptLine = 16777215;
constexpr size_t kMaxEditArg = 100000;

using detail::Lower;

using detail::Blank;

const Value* Member(const Value* v, std::string_view key) {
  if (v == nullptr || !v->is_object()) return nullptr;
  return v->Find(key);
}

std::string StringFrom(const Value* v) {
  if (v == nullptr || !v->is_string()) return "";
  return v->text();
}

// Text members of an object; any other type reads as empty.
std::string Text(const Value& obj, std::string_view key) { return StringFrom(obj.Find(key)); }

// Integer members: a number truncated toward zero; anything else 0.
int64_t Int(const Value& obj, std::string_view key) {
  const Value* v = obj.Find(key);
  if (v == nullptr || !v->is_number()) return 0;
  return int64From(v);
}

std::optional<Value> ObjectMember(const Value& obj, std::string_view key) {
  const Value* v = obj.Find(key);
  if (v == nullptr || !v->is_object()) return std::nullopt;
  return *v;
}

std::vector<const Value*> NormalizeBlocks(const Value* v) {
  std::vector<const Value*> out;
  if (v == nullptr || !v->is_array()) return out;
  for (const Value& item : v->items()) {
    if (item.is_object()) out.push_back(&item);
  }
  return out;
}

const Value* FirstNonNil(std::initializer_list<const Value*> values) {
  for (const Value* v : values) {
    if (v != nullptr && !v->is_null()) return v;
  }
  return nullptr;
}

int64_t MillisOf(std::chrono::system_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

// "2006-01-02 15:04:05.999999999 -0700 MST": rewritten as RFC 3339 and read.
std::optional<int64_t> ParseSpacedTime(std::string_view s) {
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i < s.size()) {
    size_t j = s.find(' ', i);
    if (j == std::string_view::npos) j = s.size();
    parts.push_back(s.substr(i, j - i));
    i = j + 1;
  }
  if (parts.size() != 4) return std::nullopt;
  std::string_view off = parts[2];
  if (off.size() != 5 || (off[0] != '+' && off[0] != '-')) return std::nullopt;
  for (size_t k = 1; k < 5; ++k) {
    if (!std::isdigit(static_cast<unsigned char>(off[k]))) return std::nullopt;
  }
  if (parts[3].empty()) return std::nullopt;
  std::string rfc =
      fmt::format("{}T{}{}{}:{}", parts[0], parts[1], off[0], off.substr(1, 2), off.substr(3, 2));
  auto t = sys::ParseRFC3339(rfc);
  if (!t) return std::nullopt;
  return MillisOf(*t);
}

std::optional<ConversationSummary> DecodeSummary(const Value& v) {
  if (!v.is_object()) return std::nullopt;
  ConversationSummary s;
  s.truncationLastBubbleIdInclusive = Text(v, "truncationLastBubbleIdInclusive");
  s.previousConversationSummaryBubbleId = Text(v, "previousConversationSummaryBubbleId");
  s.clientShouldStartSendingFromInclusiveBubbleId =
      Text(v, "clientShouldStartSendingFromInclusiveBubbleId");
  s.summary = Text(v, "summary");
  if (const Value* b = v.Find("includesToolResults"); b != nullptr && b->is_bool()) {
    s.includesToolResults = b->AsBool();
  }
  return s;
}

void DecodeContextNumbers(const Value& v, ContextNumbers& n) {
  n.context_tokens = Int(v, "context_tokens");
  n.contextTokens = Int(v, "contextTokens");
  n.context_window_size = Int(v, "context_window_size");
  n.contextWindowSize = Int(v, "contextWindowSize");
  n.contextTokenBudget = Int(v, "contextTokenBudget");
}

Status DecodeTime(const Value& doc, std::string_view key, int64_t& out) {
  const Value* v = doc.Find(key);
  if (v == nullptr) return {};
  auto t = jsonTimeOrNumber(*v, out);
  if (!t) return errors::Wrap(t.error(), "{}", key);
  out = *t;
  return {};
}

Result<Value> ParseObject(std::string_view bytes) {
  auto v = json::Parse(bytes);
  if (!v) return v.error();
  if (!v->is_object())
    return errors::Errorf("cannot decode a JSON {} as a document", json::KindName(v->kind()));
  return std::move(*v);
}

std::string Stringify(const Value& v) { return json::Encode(v); }

void SetIfNotEmpty(Value& obj, std::string key, std::string value) {
  if (!value.empty()) obj.Set(std::move(key), Value::String(std::move(value)));
}

}  // namespace

std::string TrimUnicode(std::string_view s) {
  size_t b = 0;
  while (b < s.size()) {
    auto d = unicode::DecodeRune(s, b);
    if (!unicode::IsSpace(d.rune) || (d.rune == unicode::kReplacement && d.width == 1)) break;
    b += static_cast<size_t>(d.width);
  }
  size_t e = s.size();
  while (e > b) {
    auto d = unicode::DecodeLastRune(s, e);
    if (!unicode::IsSpace(d.rune) || (d.rune == unicode::kReplacement && d.width == 1)) break;
    e -= static_cast<size_t>(d.width);
  }
  return std::string(s.substr(b, e - b));
}

std::string_view CutUTF8(std::string_view s, size_t n) {
  if (s.size() <= n) return s;
  size_t cut = n;
  // Back up over continuation bytes to the start of the character that the
  // cut falls in, unless that character ends exactly at the cut.
  size_t start = cut;
  while (start > 0 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80 && cut - start < 4) {
    --start;
  }
  if (start != cut) {
    auto d = unicode::DecodeRune(s, start);
    if (start + static_cast<size_t>(d.width) > cut) cut = start;
  }
  return s.substr(0, cut);
}

Result<int64_t> jsonTimeOrNumber(const Value& v, int64_t current) {
  switch (v.kind()) {
    case json::Kind::kNull:
      return current;
    case json::Kind::kNumber: {
      auto d = v.AsDouble();
      if (!d || !std::isfinite(*d)) return errors::Errorf("time number {} out of range", v.text());
      if (auto i = v.AsInt64()) return *i;
      if (*d >= 9.2e18 || *d <= -9.2e18)
        return errors::Errorf("time number {} out of range", v.text());
      return static_cast<int64_t>(std::trunc(*d));
    }
    case json::Kind::kString: {
      const std::string& s = v.text();
      if (s.empty()) return current;
      if (auto t = sys::ParseRFC3339(s)) return MillisOf(*t);
      if (auto ms = ParseSpacedTime(s)) return *ms;
      return current;
    }
    default:
      return errors::Errorf("cannot decode a JSON {} as a time", json::KindName(v.kind()));
  }
}

Result<ComposerData> DecodeComposer(std::string_view bytes) {
  auto doc = ParseObject(bytes);
  if (!doc) return doc.error();
  const Value& v = *doc;
  ComposerData c;
  c.name = Text(v, "name");
  c.text = Text(v, "text");
  c.richText = Text(v, "richText");
  if (auto s = DecodeTime(v, "createdAt", c.createdAt); !s) return s.error();
  if (auto s = DecodeTime(v, "lastUpdatedAt", c.lastUpdatedAt); !s) return s.error();
  if (const Value* h = v.Find("fullConversationHeadersOnly"); h != nullptr && h->is_array()) {
    for (const Value& item : h->items()) {
      if (!item.is_object()) continue;
      c.fullConversationHeadersOnly.push_back({Text(item, "bubbleId"), Int(item, "type")});
    }
  }
  if (const Value* h = v.Find("headerLog"); h != nullptr && !h->is_null()) c.headerLog = *h;
  if (const Value* w = v.Find("workspaceIdentifier"); w != nullptr && !w->is_null()) {
    c.workspaceIdentifier = *w;
  }
  if (const Value* m = v.Find("modelConfig"); m != nullptr && m->is_object()) {
    c.modelName = Text(*m, "modelName");
  }
  c.context = ObjectMember(v, "context");
  if (const Value* l = v.Find("latestConversationSummary"); l != nullptr && l->is_object()) {
    LatestConversationState st;
    st.lastBubbleId = Text(*l, "lastBubbleId");
    if (const Value* s = l->Find("summary"); s != nullptr) st.summary = DecodeSummary(*s);
    c.latestConversationSummary = std::move(st);
  }
  DecodeContextNumbers(v, c);
  return c;
}

Result<BubbleData> DecodeBubble(std::string_view bytes) {
  auto doc = ParseObject(bytes);
  if (!doc) return doc.error();
  const Value& v = *doc;
  BubbleData b;
  b.type = Int(v, "type");
  b.text = Text(v, "text");
  if (auto s = DecodeTime(v, "createdAt", b.createdAt); !s) return s.error();
  b.turnDurationMs = Int(v, "turnDurationMs");
  if (const Value* w = v.Find("workspaceUris"); w != nullptr && w->is_array()) {
    for (const Value& item : w->items()) b.workspaceUris.push_back(StringFrom(&item));
  }
  b.context = ObjectMember(v, "context");
  if (const Value* t = v.Find("thinking"); t != nullptr && t->is_object()) {
    b.thinkingText = Text(*t, "text");
  }
  b.thinkingDurationMs = Int(v, "thinkingDurationMs");
  if (const Value* a = v.Find("allThinkingBlocks"); a != nullptr && a->is_array()) {
    for (const Value& item : a->items()) {
      b.allThinkingBlocks.push_back(item.is_object() ? Text(item, "thinking") : std::string());
    }
  }
  if (const Value* t = v.Find("toolFormerData"); t != nullptr && t->is_object()) {
    ToolFormerData tool;
    tool.name = Text(*t, "name");
    tool.params = Text(*t, "params");
    tool.result = Text(*t, "result");
    tool.status = Text(*t, "status");
    tool.additionalData = ObjectMember(*t, "additionalData");
    b.toolFormerData = std::move(tool);
  }
  if (const Value* e = v.Find("errorDetails"); e != nullptr && e->is_object()) {
    b.errorTitle = Text(*e, "title");
    b.errorMessage = Text(*e, "message");
  }
  DecodeContextNumbers(v, b);
  return b;
}

ComposerData::HeaderLog ComposerData::headerLogInfo() const {
  HeaderLog h;
  if (!headerLog || !headerLog->is_object()) return h;
  for (const char* key : {"chunkCount", "count"}) {
    const Value* v = headerLog->Find(key);
    if (v != nullptr && !v->is_null() && (!v->is_number() || !v->AsInt64())) return h;
  }
  h.chunkCount = Int(*headerLog, "chunkCount");
  h.count = Int(*headerLog, "count");
  h.decoded = true;
  return h;
}

std::string ComposerData::workspacePath() const {
  if (!workspaceIdentifier || !workspaceIdentifier->is_object()) return "";
  const Value* uri = workspaceIdentifier->Find("uri");
  if (uri == nullptr || !uri->is_object()) return "";
  return std::string(sys::TrimSpace(Text(*uri, "fsPath")));
}

// --- value rules -----------------------------------------------------------

std::string pickString(const Value* object, std::initializer_list<std::string_view> keys) {
  for (auto key : keys) {
    std::string s = StringFrom(Member(object, key));
    if (!s.empty()) return s;
  }
  return "";
}

std::string pickNestedString(const Value* object, std::string_view key, std::string_view inner) {
  const Value* v = Member(object, key);
  if (v == nullptr || !v->is_object()) return "";
  return pickString(v, {inner});
}

std::string firstNonEmpty(std::initializer_list<std::string_view> candidates) {
  for (auto c : candidates) {
    if (!Blank(c)) return std::string(c);
  }
  return "";
}

std::string stringify(const Value* v) {
  if (v == nullptr) return "";
  if (v->is_string() && !v->text().empty()) return v->text();
  return Stringify(*v);
}

std::string normalizeRole(std::string_view role) {
  std::string r = Lower(TrimUnicode(role));
  if (r == "ai" || r == "agent" || r == "assistant") return "assistant";
  if (r == "user" || r == "human") return "user";
  return r;
}

int64_t int64From(const Value* v) {
  if (v == nullptr) return 0;
  if (v->is_number()) {
    if (auto i = v->AsInt64()) return *i;
    auto d = v->AsDouble();
    if (!d || std::isnan(*d)) return 0;
    if (*d >= 9.223372036854775807e18) return std::numeric_limits<int64_t>::max();
    if (*d <= -9.223372036854775808e18) return std::numeric_limits<int64_t>::min();
    return static_cast<int64_t>(std::trunc(*d));
  }
  if (v->is_string()) {
    std::string_view t = sys::TrimSpace(v->text());
    if (t.empty()) return 0;
    size_t i = 0;
    bool neg = false;
    if (t[0] == '+' || t[0] == '-') {
      neg = t[0] == '-';
      i = 1;
    }
    if (i == t.size()) return 0;
    __int128 n = 0;
    for (; i < t.size(); ++i) {
      if (!std::isdigit(static_cast<unsigned char>(t[i]))) return 0;
      if (n < (static_cast<__int128>(1) << 64)) n = n * 10 + (t[i] - '0');
    }
    if (neg) n = -n;
    if (n > std::numeric_limits<int64_t>::max()) return std::numeric_limits<int64_t>::max();
    if (n < std::numeric_limits<int64_t>::min()) return std::numeric_limits<int64_t>::min();
    return static_cast<int64_t>(n);
  }
  return 0;
}

int64_t millisFrom(const Value* v) {
  if (v == nullptr) return 0;
  if (v->is_number()) return int64From(v);
  if (v->is_string() && !v->text().empty()) {
    const std::string& s = v->text();
    int64_t n = 0;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
    if (ec == std::errc() && p == s.data() + s.size() && s[0] != '+') return n;
    if (auto t = sys::ParseRFC3339(s)) return MillisOf(*t);
  }
  return 0;
}

int64_t parseTranscriptTimestamp(const Value& entry, int64_t fallback) {
  for (const char* key : {"timestamp", "createdAt", "time"}) {
    int64_t ms = millisFrom(entry.Find(key));
    if (ms > 0) return ms;
  }
  return fallback;
}

// --- context window ----------------------------------------------------------

namespace {

int64_t FirstIntKey(const Value& obj, std::initializer_list<std::string_view> keys) {
  for (auto key : keys) {
    int64_t n = int64From(obj.Find(key));
    if (n > 0) return n;
  }
  return 0;
}

void Fill(std::pair<int64_t, int64_t>& into, std::pair<int64_t, int64_t> from) {
  if (into.first == 0) into.first = from.first;
  if (into.second == 0) into.second = from.second;
}

}  // namespace

std::pair<int64_t, int64_t> contextFromValue(const Value* v, int depth) {
  std::pair<int64_t, int64_t> out{0, 0};
  if (v == nullptr || depth > 4) return out;
  if (v->is_object()) {
    out.first =
        FirstIntKey(*v, {"context_tokens", "contextTokens", "contextTokenCount",
                         "context_usage_tokens", "contextUsageTokens", "context_used_tokens",
                         "contextUsedTokens", "used_context_tokens", "usedContextTokens"});
    out.second =
        FirstIntKey(*v, {"context_window_size", "contextWindowSize", "context_window_tokens",
                         "contextWindowTokens", "context_token_budget", "contextTokenBudget",
                         "max_context_tokens", "maxContextTokens", "context_limit", "contextLimit",
                         "context_limit_tokens", "contextLimitTokens"});
    if (out.first > 0 && out.second > 0) return out;
    for (const json::Member& m : v->members()) {
      if (Lower(m.key).find("context") == std::string::npos && m.key != "data" &&
          m.key != "message") {
        continue;
      }
      Fill(out, contextFromValue(&m.value, depth + 1));
      if (out.first > 0 && out.second > 0) break;
    }
    return out;
  }
  if (v->is_array()) {
    for (const Value& item : v->items()) {
      Fill(out, contextFromValue(&item, depth + 1));
      if (out.first > 0 && out.second > 0) break;
    }
    return out;
  }
  // Scalars encode to text that is not an object.
  return out;
}

std::pair<int64_t, int64_t> contextFromAny(const std::vector<const Value*>& values) {
  std::pair<int64_t, int64_t> out{0, 0};
  for (const Value* v : values) Fill(out, contextFromValue(v, 0));
  return out;
}

Value contextProbe(const ContextNumbers& n, const std::optional<Value>& context) {
  Value v = Value::Object();
  v.Set("context_tokens", Value::Int(n.context_tokens));
  v.Set("contextTokens", Value::Int(n.contextTokens));
  v.Set("context_window_size", Value::Int(n.context_window_size));
  v.Set("contextWindowSize", Value::Int(n.contextWindowSize));
  v.Set("contextTokenBudget", Value::Int(n.contextTokenBudget));
  v.Set("context", context ? *context : Value());
  return v;
}

namespace {

// A decoded composer or bubble is searched as its encoding, one level down.
std::pair<int64_t, int64_t> ContextOfDocument(const ContextNumbers& n,
                                              const std::optional<Value>& context) {
  Value probe = contextProbe(n, context);
  return contextFromValue(&probe, 1);
}

}  // namespace

// --- tool data -------------------------------------------------------------

std::optional<Value> decodeArgs(std::string_view text) {
  if (Blank(text)) return std::nullopt;
  auto v = json::Parse(text);
  if (v && v->is_null()) return std::nullopt;
  if (v && v->is_object()) return std::move(*v);
  Value raw = Value::Object();
  raw.Set("raw", Value::String(std::string(text)));
  return raw;
}

std::optional<Value> objectArgs(const Value* v) {
  if (v == nullptr) return std::nullopt;
  if (v->is_object()) return *v;
  if (v->is_string()) return decodeArgs(v->text());
  Value wrapped = Value::Object();
  wrapped.Set("value", *v);
  return wrapped;
}

namespace detail {

std::string readComposerContent(QueryRower* db, std::string_view id) {
  if (db == nullptr || Blank(id)) return "";
  std::string key =
      id.starts_with("composer.content.") ? std::string(id) : "composer.content." + std::string(id);
  auto got = db->QueryValue(key);
  if (!got || !*got) return "";
  return std::move(**got);
}

Value enrichEditFileV2Args(QueryRower* db, std::optional<Value> args, std::string_view result) {
  Value out = args ? std::move(*args) : Value::Object();
  auto res = json::Parse(result);
  if (!res || !res->is_object()) return out;
  std::string before = readComposerContent(db, StringFrom(res->Find("beforeContentId")));
  std::string after = readComposerContent(db, StringFrom(res->Find("afterContentId")));
  if (before.empty() || after.empty()) return out;
  if (out.Find("path") == nullptr) {
    if (const Value* rel = out.Find("relativeWorkspacePath"); rel != nullptr && rel->is_string()) {
      out.Set("path", *rel);
    }
  }
  out.Set("old_string", Value::String(std::string(CutUTF8(before, kMaxEditArg))));
  out.Set("new_string", Value::String(std::string(CutUTF8(after, kMaxEditArg))));
  return out;
}

bool isCursorGrepTool(std::string_view name) {
  std::string n;
  for (char c : Lower(name)) {
    if (c != '-' && c != '_' && c != ' ') n.push_back(c);
  }
  if (n.find("grep") != std::string::npos || n.find("ripgrep") != std::string::npos) return true;
  return n.find("search") != std::string::npos && n.find("code") != std::string::npos;
}

std::string cursorGrepSummary(const Value& data) {
  std::vector<std::string> lines;
  if (const Value* m = data.Find("totalMatches"); m != nullptr && m->is_number()) {
    lines.push_back(fmt::format("Matches: {:.0f}", m->AsDouble().value_or(0)));
  }
  if (const Value* f = data.Find("totalFiles"); f != nullptr && f->is_number()) {
    lines.push_back(fmt::format("Files: {:.0f}", f->AsDouble().value_or(0)));
  }
  if (std::string p = StringFrom(data.Find("pattern")); !Blank(p)) lines.push_back("Pattern: " + p);
  if (std::string p = StringFrom(data.Find("path")); !Blank(p)) lines.push_back("Path: " + p);
  std::string out;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) out.push_back('\n');
    out += lines[i];
  }
  return out;
}

std::string formatToolFormerResult(const ToolFormerData* tool) {
  if (tool == nullptr) return "";
  if (!Blank(tool->result)) {
    auto v = json::Parse(tool->result);
    if (v) return json::Encode(*v, json::WriteOptions{.indent = true});
    return tool->result;
  }
  if (tool->additionalData && isCursorGrepTool(tool->name)) {
    return cursorGrepSummary(*tool->additionalData);
  }
  return "";
}

std::optional<Value> compactionSummary(const ComposerData& composer) {
  if (!composer.latestConversationSummary || !composer.latestConversationSummary->summary) {
    return std::nullopt;
  }
  const LatestConversationState& st = *composer.latestConversationSummary;
  const ConversationSummary& s = *st.summary;
  if (Blank(s.truncationLastBubbleIdInclusive)) return std::nullopt;
  Value facts = Value::Object();
  facts.Set("compacted_through_id", Value::String(s.truncationLastBubbleIdInclusive));
  SetIfNotEmpty(facts, "boundary_message_id", std::string(sys::TrimSpace(st.lastBubbleId)));
  SetIfNotEmpty(facts, "previous_compaction_id",
                TrimUnicode(s.previousConversationSummaryBubbleId));
  SetIfNotEmpty(facts, "retained_from_id",
                TrimUnicode(s.clientShouldStartSendingFromInclusiveBubbleId));
  SetIfNotEmpty(facts, "summary", TrimUnicode(s.summary));
  if (s.includesToolResults) {
    facts.Set("summary_includes_tool_results", Value::Bool(*s.includesToolResults));
  }
  return facts;
}

}  // namespace detail

// --- composer bubbles ------------------------------------------------------

void AppendBubbleRecords(QueryRower* db, const std::string& bubble_id, const BubbleData& bubble,
                         const std::string& model, int64_t& next_order, std::vector<Record>& out) {
  const auto [used, limit] = ContextOfDocument(bubble, bubble.context);
  auto add = [&](Record r) {
    r.Order = next_order++;
    r.TimestampMS = bubble.createdAt;
    r.ContextUsedTokens = used;
    r.ContextLimitTokens = limit;
    out.push_back(std::move(r));
  };
  const int64_t d = bubble.turnDurationMs;
  if (bubble.type == 1) {
    if (!Blank(bubble.text)) {
      Record r;
      r.NativeID = bubble_id;
      r.Type = "user_message";
      r.Content = bubble.text;
      add(std::move(r));
    }
    return;
  }
  if (bubble.type != 2) return;
  for (size_t j = 0; j < bubble.allThinkingBlocks.size(); ++j) {
    if (Blank(bubble.allThinkingBlocks[j])) continue;
    Record r;
    r.NativeID = bubble_id + ":thinking:" + std::to_string(j);
    r.Type = "agent_thinking";
    r.DurationMS = d;
    r.Content = bubble.allThinkingBlocks[j];
    add(std::move(r));
  }
  if (bubble.thinkingText && !Blank(*bubble.thinkingText)) {
    Record r;
    r.NativeID = bubble_id + ":thinking";
    r.Type = "agent_thinking";
    r.DurationMS = bubble.thinkingDurationMs;
    r.Content = *bubble.thinkingText;
    add(std::move(r));
  }
  if (bubble.toolFormerData) {
    const ToolFormerData& tool = *bubble.toolFormerData;
    Record call;
    call.NativeID = bubble_id + ":tool_call";
    call.Type = "tool_call";
    call.DurationMS = d;
    call.CallID = bubble_id + ":tool";
    call.ToolName = firstNonEmpty({tool.name, "unknown_tool"});
    call.Args = decodeArgs(tool.params);
    if (tool.name == "edit_file_v2") {
      call.Args = detail::enrichEditFileV2Args(db, std::move(call.Args), tool.result);
    }
    std::string output = detail::formatToolFormerResult(&tool);
    Record result;
    if (!output.empty()) {
      result.NativeID = bubble_id + ":tool_result";
      result.Type = "tool_result";
      result.DurationMS = d;
      result.CallID = call.CallID;
      result.ToolName = call.ToolName;
      result.Args = call.Args;
      result.Output = std::move(output);
      result.Status = tool.status == "error" ? "error" : "success";
    }
    add(std::move(call));
    if (!result.Type.empty()) add(std::move(result));
  } else if (!Blank(bubble.text)) {
    Record r;
    r.NativeID = bubble_id;
    r.Type = "agent_text";
    r.DurationMS = d;
    r.Content = bubble.text;
    r.Model = model;
    add(std::move(r));
  }
  if (bubble.errorMessage && !Blank(*bubble.errorMessage)) {
    Record r;
    r.NativeID = bubble_id + ":error";
    r.Type = "error";
    r.DurationMS = d;
    const std::string title = bubble.errorTitle.value_or("");
    r.Content = Blank(title) ? *bubble.errorMessage : title + ": " + *bubble.errorMessage;
    add(std::move(r));
  }
}

std::optional<Record> CompactionRecord(const ComposerData& composer, int64_t updated_at_ms) {
  auto facts = detail::compactionSummary(composer);
  if (!facts) return std::nullopt;
  Record r;
  r.Order = 0;
  r.NativeID = "compaction:" + StringFrom(facts->Find("compacted_through_id"));
  r.Type = "system_event";
  r.Subtype = "compaction";
  r.TimestampMS = updated_at_ms;
  auto ctx = ContextOfDocument(composer, composer.context);
  auto facts_ctx = contextFromValue(&*facts, 0);
  Fill(ctx, facts_ctx);
  r.ContextUsedTokens = ctx.first;
  r.ContextLimitTokens = ctx.second;
  r.Data = std::move(facts);
  return r;
}

// --- transcripts -----------------------------------------------------------

namespace detail {

std::vector<Value> coerceTranscriptCandidates(const Value& v, bool* ok) {
  std::vector<Value> out;
  *ok = true;
  if (v.is_array()) {
    for (const Value& item : v.items()) {
      if (item.is_object()) out.push_back(item);
    }
    return out;
  }
  if (v.is_object()) {
    for (const char* key : {"messages", "events", "entries"}) {
      const Value* list = v.Find(key);
      if (list == nullptr || !list->is_array()) continue;
      for (const Value& item : list->items()) {
        if (item.is_object()) out.push_back(item);
      }
      if (!out.empty()) return out;
    }
    out.push_back(v);
    return out;
  }
  *ok = false;
  return out;
}

Value toolResultFromText(std::string_view text) {
  auto v = json::Parse(text);
  Value out = Value::Object();
  if (!v || !v->is_object()) {
    out.Set("output", Value::String(std::string(text)));
    return out;
  }
  out.Set("toolCallId", Value::String(StringFrom(v->Find("tool_call_id"))));
  out.Set("toolName", Value::String(StringFrom(v->Find("tool_name"))));
  std::string output = stringify(v->Find("tool_result"));
  out.Set("output", Value::String(output.empty() ? std::string(text) : output));
  return out;
}

}  // namespace detail

std::vector<Value> parseTranscriptRecords(std::string_view bytes) {
  std::vector<Value> out;
  if (std::string_view(sys::TrimSpace(bytes)).empty()) return out;
  if (auto whole = json::Parse(bytes)) {
    bool ok = false;
    auto list = detail::coerceTranscriptCandidates(*whole, &ok);
    if (ok) return list;
  }
  size_t pos = 0;
  while (pos <= bytes.size()) {
    size_t nl = bytes.find('\n', pos);
    if (nl == std::string_view::npos) nl = bytes.size();
    std::string_view line = bytes.substr(pos, nl - pos);
    pos = nl + 1;
    if (line.size() > kMaxTranscriptLine) continue;
    line = sys::TrimSpace(line);
    if (line.empty()) continue;
    auto v = json::Parse(line);
    if (v && v->is_object()) out.push_back(std::move(*v));
    if (nl == bytes.size()) break;
  }
  return out;
}

std::string messageText(const Value& msg) {
  std::string direct = firstNonEmpty({pickString(&msg, {"text"}), StringFrom(msg.Find("content")),
                                      StringFrom(msg.Find("message"))});
  if (!direct.empty()) return direct;
  std::string joined;
  bool any = false;
  for (const Value* block : NormalizeBlocks(msg.Find("content"))) {
    std::string kind = Lower(firstNonEmpty({pickString(block, {"type"}), "text"}));
    if (kind != "text") continue;
    std::string t =
        firstNonEmpty({pickString(block, {"text"}), StringFrom(block->Find("content"))});
    if (t.empty()) continue;
    if (any) joined.push_back('\n');
    joined += t;
    any = true;
  }
  return TrimUnicode(joined);
}

std::vector<std::string> reasoningTexts(const Value& msg) {
  std::vector<std::string> out;
  if (std::string t = pickString(&msg, {"thinking", "reasoning"}); !t.empty()) out.push_back(t);
  for (const Value* block : NormalizeBlocks(msg.Find("content"))) {
    std::string kind = Lower(firstNonEmpty({pickString(block, {"type"}), "text"}));
    if (kind != "thinking" && kind != "reasoning") continue;
    std::string t = firstNonEmpty(
        {pickString(block, {"thinking", "text"}), StringFrom(block->Find("content"))});
    if (!t.empty()) out.push_back(t);
  }
  return out;
}

std::string stripUserQueryTags(std::string_view text) {
  static constexpr std::string_view kOpen = "<user_query>";
  static constexpr std::string_view kClose = "</user_query>";
  auto ascii_space = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r';
  };
  std::string out;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t open = text.find(kOpen, pos);
    if (open == std::string_view::npos) break;
    size_t inner = open + kOpen.size();
    size_t close = text.find(kClose, inner);
    if (close == std::string_view::npos) break;
    size_t b = inner;
    size_t e = close;
    while (b < e && ascii_space(text[b])) ++b;
    while (e > b && ascii_space(text[e - 1])) --e;
    out.append(text.substr(pos, open - pos));
    out.append(text.substr(b, e - b));
    pos = close + kClose.size();
  }
  if (pos < text.size()) out.append(text.substr(pos));
  return TrimUnicode(out);
}

namespace {

using CallIndex = std::map<std::string, Record>;

Record TranscriptToolCall(const Value* call, const std::string& entry_id, int64_t ts,
                          int64_t order) {
  Record r;
  r.Order = order;
  r.NativeID = entry_id + ":tool_call";
  r.Type = "tool_call";
  r.TimestampMS = ts;
  auto [u, l] = contextFromAny({call});
  r.ContextUsedTokens = u;
  r.ContextLimitTokens = l;
  r.CallID = firstNonEmpty({pickString(call, {"id", "toolCallId", "callId"}), entry_id + ":call"});
  r.ToolName = firstNonEmpty({pickString(call, {"name", "toolName", "tool"}), "unknown_tool"});
  r.Args = objectArgs(FirstNonNil({Member(call, "args"), Member(call, "arguments"),
                                   Member(call, "params"), Member(call, "input")}));
  return r;
}

Record TranscriptToolResult(const Value* result, const std::string& entry_id, int64_t ts,
                            int64_t order, const CallIndex& index) {
  Record r;
  r.Order = order;
  r.NativeID = entry_id + ":tool_result";
  r.Type = "tool_result";
  r.TimestampMS = ts;
  r.CallID =
      firstNonEmpty({pickString(result, {"toolCallId", "callId", "id"}), entry_id + ":call"});
  static const Record kNone;
  auto it = index.find(r.CallID);
  const Record& call = it == index.end() ? kNone : it->second;
  r.ToolName = firstNonEmpty(
      {pickString(result, {"toolName", "name", "tool"}), call.ToolName, "unknown_tool"});
  r.Args = call.Args;
  r.Output =
      firstNonEmpty({pickString(result, {"output", "result", "content", "text"}),
                     stringify(FirstNonNil({Member(result, "result"), Member(result, "data")}))});
  std::string status = Lower(firstNonEmpty({pickString(result, {"status"}), "success"}));
  if (status == "failure" || status == "failed") status = "error";
  r.Status = status;
  auto [u, l] = contextFromAny({result});
  r.ContextUsedTokens = u != 0 ? u : call.ContextUsedTokens;
  r.ContextLimitTokens = l != 0 ? l : call.ContextLimitTokens;
  return r;
}

const Value* NestedMessage(const Value& msg) {
  const Value* inner = msg.Find("message");
  if (inner == nullptr || !inner->is_object()) return &msg;
  for (const char* key : {"text", "content", "thinking", "reasoning", "toolCalls", "tool_calls"}) {
    const Value* v = msg.Find(key);
    if (v != nullptr && !v->is_null()) return &msg;
  }
  return inner;
}

int64_t AppendTranscriptMessage(std::vector<Record>& list, CallIndex& index, const Value& message,
                                const std::string& entry_id, int64_t ts,
                                const std::string& fallback_role, int64_t n,
                                const std::string& fallback_model) {
  const Value* msg_ptr = NestedMessage(message);
  const bool nested = msg_ptr != &message;
  const Value& msg = *msg_ptr;
  const std::string role =
      normalizeRole(firstNonEmpty({pickString(&msg, {"role"}), fallback_role}));
  const std::string model = firstNonEmpty({pickString(&msg, {"modelId", "model"}), fallback_model});
  const auto [u, l] = contextFromAny({&msg});
  auto base = [&](std::string native, std::string type) {
    Record r;
    r.Order = n;
    r.NativeID = std::move(native);
    r.Type = std::move(type);
    r.TimestampMS = ts;
    r.ContextUsedTokens = u;
    r.ContextLimitTokens = l;
    r.Model = model;
    return r;
  };
  if (role == "user") {
    std::string text = messageText(msg);
    if (text.empty()) return n;
    Record r = base(entry_id, "user_message");
    r.Content = stripUserQueryTags(text);
    list.push_back(std::move(r));
    return n + 1;
  }
  if (role == "assistant") {
    std::vector<std::string> thoughts = reasoningTexts(msg);
    for (size_t k = 0; k < thoughts.size(); ++k) {
      if (Blank(thoughts[k])) continue;
      Record r = base(entry_id + ":thinking:" + std::to_string(k), "agent_thinking");
      r.Content = thoughts[k];
      list.push_back(std::move(r));
      ++n;
    }
    if (std::string text = messageText(msg); !text.empty()) {
      Record r = base(entry_id, "agent_text");
      r.Content = std::move(text);
      list.push_back(std::move(r));
      ++n;
    }
    std::vector<const Value*> calls;
    for (const char* key : {"toolCalls", "tool_calls"}) {
      for (const Value* c : NormalizeBlocks(msg.Find(key))) calls.push_back(c);
    }
    if (nested) {
      for (const Value* block : NormalizeBlocks(msg.Find("content"))) {
        if (pickString(block, {"type"}) == "tool_use") calls.push_back(block);
      }
    }
    for (const Value* c : calls) {
      Record r = TranscriptToolCall(c, entry_id, ts, n);
      r.ContextUsedTokens = u;
      r.ContextLimitTokens = l;
      index[r.CallID] = r;
      list.push_back(std::move(r));
      ++n;
    }
    return n;
  }
  if (role == "tool" && nested) {
    Value result = detail::toolResultFromText(messageText(msg));
    list.push_back(TranscriptToolResult(&result, entry_id, ts, n, index));
    return n + 1;
  }
  std::string text = messageText(msg);
  if (text.empty()) return n;
  Record r = base(entry_id, "agent_text");
  r.Content = std::move(text);
  list.push_back(std::move(r));
  return n + 1;
}

}  // namespace

std::vector<Record> TranscriptRecords(const std::vector<Value>& entries, int64_t fallback_ms) {
  std::vector<Record> list;
  CallIndex index;
  int64_t n = 1;
  for (size_t p = 0; p < entries.size(); ++p) {
    const Value& entry = entries[p];
    const size_t before = list.size();
    const int64_t ts = parseTranscriptTimestamp(entry, fallback_ms);
    const std::string model = firstNonEmpty({pickString(&entry, {"modelId", "model", "newModel"}),
                                             pickNestedString(&entry, "data", "model"),
                                             pickNestedString(&entry, "data", "modelId")});
    const std::string kind = Lower(pickString(&entry, {"type"}));
    const std::string role = normalizeRole(pickString(&entry, {"role"}));
    const std::string id =
        firstNonEmpty({pickString(&entry, {"id"}), "entry-" + std::to_string(p + 1)});
    const auto [u, l] = contextFromAny({&entry, entry.Find("data"), entry.Find("message")});
    auto flat_text = [&] {
      return firstNonEmpty({pickString(&entry, {"text"}), StringFrom(entry.Find("message"))});
    };
    if (kind == "message") {
      const Value* m = entry.Find("message");
      if (m != nullptr && m->is_object()) {
        n = AppendTranscriptMessage(list, index, *m, id, ts, role, n, model);
      } else {
        Value msg = Value::Object();
        msg.Set("role", Value::String(role));
        msg.Set("text", Value::String(flat_text()));
        if (const Value* c = entry.Find("content")) msg.Set("content", *c);
        msg.Set("model", Value::String(model));
        n = AppendTranscriptMessage(list, index, msg, id, ts, role, n, model);
      }
    } else if (kind == "user_message") {
      Value msg = Value::Object();
      msg.Set("role", Value::String("user"));
      msg.Set("text", Value::String(flat_text()));
      if (const Value* c = entry.Find("content")) msg.Set("content", *c);
      n = AppendTranscriptMessage(list, index, msg, id, ts, "user", n, model);
    } else if (kind == "tool_call" || kind == "tool_use" || kind == "function_call") {
      const Value* call = FirstNonNil(
          {entry.Find("toolCall"), entry.Find("functionCall"), entry.Find("data"), &entry});
      if (call != nullptr && !call->is_object()) call = nullptr;
      Record r = TranscriptToolCall(call, id, ts, n);
      index[r.CallID] = r;
      list.push_back(std::move(r));
      ++n;
    } else if (kind == "tool_result" || kind == "tool_output" || kind == "function_call_output") {
      const Value* result = FirstNonNil(
          {entry.Find("toolResult"), entry.Find("functionResult"), entry.Find("data"), &entry});
      if (result != nullptr && !result->is_object()) result = nullptr;
      list.push_back(TranscriptToolResult(result, id, ts, n, index));
      ++n;
    }
    if (list.size() == before && !role.empty()) {
      n = AppendTranscriptMessage(list, index, entry, id, ts, role, n, model);
    }
    if (u > 0 || l > 0) {
      for (size_t i = before; i < list.size(); ++i) {
        if (list[i].ContextUsedTokens == 0) list[i].ContextUsedTokens = u;
        if (list[i].ContextLimitTokens == 0) list[i].ContextLimitTokens = l;
      }
    }
  }
  return list;
}

}  // namespace wispen::cursorsession
