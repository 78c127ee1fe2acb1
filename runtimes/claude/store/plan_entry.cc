// The planning walk's decode of a transcript line: the same verdict as
// DecodeEntry on every line, without building the values planning never
// reads. The line is checked once under the reader's own rules (depth limit,
// escapes, numbers, literals, trailing data); then the members planning reads
// are taken out of the checked text, decoded as the reader decodes them, and
// the record's members are resolved as the record decoder resolves them
// (repeated keys, keys matched without letter case, null, wrong types).
#include <algorithm>
#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "runtimes/claude/store/mapping.h"
#include "lib/json/json_detail.h"
#include "lib/json/member_spans.h"

namespace wispen::claudesession::detail {
namespace {

using json::Value;

constexpr int kMaxDepth = json::ParseOptions{}.max_depth;  // the reader's nesting limit

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

class TopMembers;

// Values of the outermost object read whole, by where their text starts.
using ParsedValues = std::vector<std::pair<const char*, json::Value>>;

// What the check of a line keeps (see CheckLine): every member of the
// outermost object goes to `top` (key token, value text); with `parsed`, the
// values of the outermost members that the record keeps as values (message,
// attachment) are read whole by the reader instead, which checks them as it
// reads.
class TopWatch {
 public:
  TopWatch(TopMembers* top, ParsedValues* parsed) : top_(top), parsed_(parsed) {}

  template <class Scan>
  json::SpanWatch AfterTopMember(const Scan& scan, int8_t) {
    AddTop(scan.top_key(), scan.top_value());
    return json::SpanWatch::kGoOn;
  }

  json::SpanRead ReadTopValue(std::string_view key_token, std::string_view text, size_t* used) {
    if (parsed_ == nullptr || !KeepsValue(key_token)) return json::SpanRead::kScan;
    // Read as the reader reads a member of the outermost object: one level
    // down, so one level less of nesting is left to it.
    json::ParseOptions options;
    options.max_depth = kMaxDepth - 1;
    json::Reader reader(text, options);
    auto v = reader.Next();
    if (!v) return json::SpanRead::kFail;
    parsed_->emplace_back(text.data(), std::move(*v));
    *used = reader.Offset();
    return json::SpanRead::kRead;
  }

 private:
  void AddTop(std::string_view key_token, std::string_view value);
  static bool KeepsValue(std::string_view key_token);

  TopMembers* top_;
  ParsedValues* parsed_;
};

// Checks one line under the reader's rules (depth limit, escapes, numbers,
// literals, trailing data) without building anything but the values
// TopWatch reads whole: true when it is exactly one JSON object with white
// space around.
bool CheckLine(std::string_view line, TopMembers* top, ParsedValues* parsed = nullptr) {
  // No member of interest: the watcher sees them all.
  static constexpr json::SpanNode kNoMembers[] = {{nullptr, 0, 0}};
  json::MemberSpans<1, TopWatch> scan(line, kNoMembers);
  TopWatch watch(top, parsed);
  scan.WatchWith(&watch);
  return scan.Run();
}

// Reading text already checked by CheckLine: no step here can fail.

size_t SkipSpaceAt(std::string_view s, size_t i) {
  while (i < s.size() && IsSpace(s[i])) ++i;
  return i;
}

// Just past the string whose opening quote is at `i`.
size_t StringEnd(std::string_view s, size_t i) {
  ++i;
  for (;;) {
    i = json::detail::SkipQuietBlocks<'"', '\\'>(s, i);
    while (s[i] != '"' && s[i] != '\\') ++i;
    if (s[i] == '"') return i + 1;
    i += 2;  // the backslash and the escaped byte; \u digits are plain
  }
}

// Just past the value that starts at `i`.
size_t ValueEnd(std::string_view s, size_t i) {
  const char c = s[i];
  if (c == '"') return StringEnd(s, i);
  if (c == '{' || c == '[') {
    int open = 0;
    for (;;) {
      i = json::detail::SkipQuietBlocks<'"', '{', '}', '[', ']'>(s, i);
      const char d = s[i];
      if (d == '"') {
        i = StringEnd(s, i);
        continue;
      }
      if (d == '{' || d == '[') ++open;
      if (d == '}' || d == ']') {
        if (--open == 0) return i + 1;
      }
      ++i;
    }
  }
  while (i < s.size() && !IsSpace(s[i]) && s[i] != ',' && s[i] != '}' && s[i] != ']') ++i;
  return i;
}

// A string token's text as the reader decodes it: the bytes between the
// quotes when no escape or invalid byte changes them, else the reader's own
// decoding (into `spill`, which the result then views).
std::string_view DecodedString(std::string_view token, std::string& spill) {
  std::string_view inner = token.substr(1, token.size() - 2);
  // Plain ASCII (the usual case) is found in one pass; a checked string
  // holds no control character.
  size_t i = json::detail::SkipQuietBlocks<'\\'>(inner, 0);
  while (i < inner.size() && inner[i] != '\\' && static_cast<unsigned char>(inner[i]) < 0x80) ++i;
  if (i == inner.size()) return inner;
  if (inner.find('\\') == std::string_view::npos && json::ValidUtf8(inner)) return inner;
  auto v = json::Parse(token);
  spill = v ? v->text() : std::string();
  return spill;
}

// Whether a key token reads as `name` (plain ASCII): bytes that are not
// ASCII never decode to ASCII, so only an escape needs decoding.
bool KeyIs(std::string_view token, std::string_view name) {
  std::string_view inner = token.substr(1, token.size() - 2);
  if (inner == name) return true;
  if (inner.find('\\') == std::string_view::npos) return false;
  std::string spill;
  return DecodedString(token, spill) == name;
}

// Calls `each(key_token, value_text)` for every member of the checked object
// at `s[at]`, in the order written (repeats included).
template <class Each>
void ScanMembers(std::string_view s, size_t at, Each each) {
  size_t i = SkipSpaceAt(s, at + 1);
  if (s[i] == '}') return;
  for (;;) {
    i = SkipSpaceAt(s, i);
    const size_t key_end = StringEnd(s, i);
    std::string_view key = s.substr(i, key_end - i);
    i = SkipSpaceAt(s, SkipSpaceAt(s, key_end) + 1);  // past the colon
    const size_t value_end = ValueEnd(s, i);
    each(key, s.substr(i, value_end - i));
    i = SkipSpaceAt(s, value_end);
    if (s[i] == '}') return;
    ++i;  // the comma
  }
}

// A member's text as StrRef reads it: a string decoded, anything else "".
void TextOf(std::string_view value, std::string& out) {
  out.clear();
  if (value.empty() || value[0] != '"') return;
  std::string spill;
  std::string_view text = DecodedString(value, spill);
  if (text.data() == spill.data()) {
    out = std::move(spill);
  } else {
    out.assign(text);
  }
}

enum class FieldKind : uint8_t { kText, kFlag, kValue };

// Entry's members in the order of its field list, which decides which of
// them a key matched only without letter case goes to. `slot` names where
// planning keeps the member (-1: checked only).
struct Field {
  std::string_view key;
  FieldKind kind;
  int slot;
};

enum Slot : int { kType, kTimestamp, kSourceToolUseID, kRequestID, kIsMeta, kMessage, kAttachment };

constexpr std::array<Field, 20> kFields = {{
    {"parentUuid", FieldKind::kText, -1},
    {"isSidechain", FieldKind::kFlag, -1},
    {"promptId", FieldKind::kText, -1},
    {"type", FieldKind::kText, kType},
    {"subtype", FieldKind::kText, -1},
    {"uuid", FieldKind::kText, -1},
    {"timestamp", FieldKind::kText, kTimestamp},
    {"userType", FieldKind::kText, -1},
    {"entrypoint", FieldKind::kText, -1},
    {"cwd", FieldKind::kText, -1},
    {"sessionId", FieldKind::kText, -1},
    {"version", FieldKind::kText, -1},
    {"gitBranch", FieldKind::kText, -1},
    {"isMeta", FieldKind::kFlag, kIsMeta},
    {"sourceToolUseID", FieldKind::kText, kSourceToolUseID},
    {"message", FieldKind::kValue, kMessage},
    {"attachment", FieldKind::kValue, kAttachment},
    {"requestId", FieldKind::kText, kRequestID},
    {"attributionAgent", FieldKind::kText, -1},
    {"agentId", FieldKind::kText, -1},
}};

// The fields of kFields by the length of their name (at most 4 share one).
constexpr size_t kLongestName = 16;
constexpr auto kFieldsByLength = [] {
  std::array<std::array<int8_t, 4>, kLongestName + 1> t{};
  for (auto& row : t) row.fill(-1);
  for (size_t i = 0; i < kFields.size(); ++i) {
    auto& row = t[kFields[i].key.size()];
    size_t k = 0;
    while (row[k] >= 0) ++k;
    row[k] = static_cast<int8_t>(i);
  }
  return t;
}();

const Field* FindField(std::string_view key) {
  // An exact name has the key's length: only those fields are compared.
  if (key.size() <= kLongestName) {
    for (int8_t i : kFieldsByLength[key.size()]) {
      if (i < 0) break;
      if (kFields[static_cast<size_t>(i)].key == key) return &kFields[static_cast<size_t>(i)];
    }
  }
  for (const Field& f : kFields) {
    if (json::detail::EqualFoldKey(f.key, key)) return &f;
  }
  return nullptr;
}

// One member of the line's object after the reader's folding: its decoded
// key, at the place of the key's first occurrence, with the value of its last.
struct TopMember {
  std::string_view key;
  std::string_view value;
};

// The members of the line's object as the reader folds them, in order.
// Lines rarely have more than a few dozen members; more go to `overflow_`.
class TopMembers {
 public:
  void Add(std::string_view key_token, std::string_view value) {
    std::string spill;
    std::string_view key = DecodedString(key_token, spill);
    if (key.data() == spill.data()) {
      spills_.push_back(std::make_unique<std::string>(std::move(spill)));
      key = *spills_.back();
    }
    for (size_t i = 0; i < size_; ++i) {
      if (at(i).key == key) {
        at(i).value = value;
        return;
      }
    }
    if (size_ < inline_.size()) {
      inline_[size_] = {key, value};
    } else {
      overflow_.push_back({key, value});
    }
    ++size_;
  }
  size_t size() const { return size_; }
  TopMember& at(size_t i) { return i < inline_.size() ? inline_[i] : overflow_[i - inline_.size()]; }

 private:
  std::array<TopMember, 48> inline_;
  std::vector<TopMember> overflow_;
  std::vector<std::unique_ptr<std::string>> spills_;
  size_t size_ = 0;
};

void TopWatch::AddTop(std::string_view key_token, std::string_view value) {
  top_->Add(key_token, value);
}

bool TopWatch::KeepsValue(std::string_view key_token) {
  // A plain ASCII key names a value field only with the length of one of
  // their names ("message", "attachment"), also when matched without case.
  const std::string_view inner = key_token.substr(1, key_token.size() - 2);
  if (inner.size() != 7 && inner.size() != 10 &&
      std::all_of(inner.begin(), inner.end(),
                  [](char c) { return c != '\\' && static_cast<unsigned char>(c) < 0x80; })) {
    return false;
  }
  std::string spill;
  const Field* field = FindField(DecodedString(key_token, spill));
  return field != nullptr && field->kind == FieldKind::kValue;
}

// Where Entry keeps each member of kFields, in the same order.
struct EntryMember {
  std::string Entry::*text = nullptr;
  bool Entry::*flag = nullptr;
  json::Value Entry::*value = nullptr;
};

constexpr std::array<EntryMember, 20> kEntryMembers = {{
    {&Entry::ParentUUID, nullptr, nullptr},       {nullptr, &Entry::IsSidechain, nullptr},
    {&Entry::PromptID, nullptr, nullptr},         {&Entry::Type, nullptr, nullptr},
    {&Entry::Subtype, nullptr, nullptr},          {&Entry::UUID, nullptr, nullptr},
    {&Entry::Timestamp, nullptr, nullptr},        {&Entry::UserType, nullptr, nullptr},
    {&Entry::Entrypoint, nullptr, nullptr},       {&Entry::CWD, nullptr, nullptr},
    {&Entry::SessionID, nullptr, nullptr},        {&Entry::Version, nullptr, nullptr},
    {&Entry::GitBranch, nullptr, nullptr},        {nullptr, &Entry::IsMeta, nullptr},
    {&Entry::SourceToolUseID, nullptr, nullptr},  {nullptr, nullptr, &Entry::Message},
    {nullptr, nullptr, &Entry::Attachment},       {&Entry::RequestID, nullptr, nullptr},
    {&Entry::AttributionAgent, nullptr, nullptr}, {&Entry::AgentID, nullptr, nullptr},
}};

// Int64Value of a checked value's text: a number read as the reader keeps
// it (its digits as written), anything else none.
std::optional<int64_t> NumberOf(std::optional<std::string_view> value) {
  if (!value || value->empty()) return std::nullopt;
  const char c = (*value)[0];
  if (c != '-' && (c < '0' || c > '9')) return std::nullopt;
  const Value number = Value::Number(std::string(*value));
  return Int64Value(&number);
}

// The members of a checked object that `names` lists: for each name, the
// value of its last occurrence (the reader folds a repeated key into its
// last value), none when absent. Returns whether the object has members.
template <size_t N>
bool LastValues(std::string_view object, const std::array<std::string_view, N>& names,
                std::array<std::optional<std::string_view>, N>& got) {
  bool any = false;
  ScanMembers(object, 0, [&](std::string_view key, std::string_view value) {
    any = true;
    for (size_t i = 0; i < N; ++i) {
      if (KeyIs(key, names[i])) got[i] = value;
    }
  });
  return any;
}

// UsageFromMessage of a message whose "usage" member has the checked text
// `usage` (empty when absent), read straight from the text: the same
// members, the same first-present choices and the same numbers.
std::optional<morvellanobserve::GenAIUsageInfo> UsageOfText(std::string_view usage) {
  if (usage.empty() || usage[0] != '{') return std::nullopt;
  enum : size_t { kIn, kOut, kCreationIn, kCreation, kCreationTokens, kReadIn, kRead, kReasoning };
  static constexpr std::array<std::string_view, 8> kNames = {
      "input_tokens",      "output_tokens",          "cache_creation_input_tokens",
      "cache_creation",    "cache_creation_tokens",  "cache_read_input_tokens",
      "cache_read_tokens", "reasoning_output_tokens"};
  std::array<std::optional<std::string_view>, 8> got;
  if (!LastValues(usage, kNames, got)) return std::nullopt;
  morvellanobserve::GenAIUsageInfo out;
  bool any = false;
  if (auto v = NumberOf(got[kIn])) {
    out.input_tokens = v;
    any = true;
  }
  if (auto v = NumberOf(got[kOut])) {
    out.output_tokens = v;
    any = true;
  }
  // The first name when present at all (even as null), else the second.
  auto first_present = [&](size_t a, size_t b) { return got[a] ? got[a] : got[b]; };
  if (auto n = NumberOf(first_present(kCreationIn, kCreationTokens))) {
    morvellanobserve::GenAIUsageCacheCreationInfo cc;
    cc.input_tokens = n;
    const std::optional<std::string_view>& breakdown = got[kCreation];
    if (breakdown && (*breakdown)[0] == '{') {
      static constexpr std::array<std::string_view, 1> kOneHour = {"ephemeral_1h_input_tokens"};
      std::array<std::optional<std::string_view>, 1> hour;
      LastValues(*breakdown, kOneHour, hour);
      if (auto e = NumberOf(hour[0])) {
        cc.ephemeral_1h_input_tokens = (*e < 0 || *n < 0) ? 0 : std::min(*n, *e);
      }
    }
    out.cache_creation = cc;
    any = true;
  }
  if (auto n = NumberOf(first_present(kReadIn, kRead))) {
    out.cache_read = morvellanobserve::GenAIUsageCacheReadInfo{n};
    any = true;
  }
  if (auto n = NumberOf(got[kReasoning])) {
    out.reasoning = morvellanobserve::GenAIUsageReasoningInfo{n};
    any = true;
  }
  if (!any) return std::nullopt;
  return out;
}

}  // namespace

bool DecodeEntryText(std::string_view line, Entry& e) {
  TopMembers members;
  ParsedValues parsed;
  if (!CheckLine(line, &members, &parsed)) return false;
  // The members in the order the reader folds them, each applied as the
  // record decoder applies it: texts and flags keep their value on null and
  // fail on another type; values take whatever was read (null clears them).
  for (size_t i = 0; i < members.size(); ++i) {
    const TopMember& m = members.at(i);
    const Field* field = FindField(m.key);
    if (field == nullptr) continue;
    const EntryMember& to = kEntryMembers[static_cast<size_t>(field - kFields.data())];
    const char first = m.value[0];
    if (field->kind == FieldKind::kValue) {
      json::Value& slot = e.*to.value;
      slot = json::Value();
      for (auto& [at, value] : parsed) {
        if (at == m.value.data()) {
          slot = std::move(value);
          break;
        }
      }
      continue;
    }
    if (first == 'n') continue;
    if (field->kind == FieldKind::kFlag) {
      if (first != 't' && first != 'f') return false;
      e.*to.flag = first == 't';
    } else {
      if (first != '"') return false;
      TextOf(m.value, e.*to.text);
    }
  }
  if (!e.Message.is_null() && !e.Message.is_object()) return false;
  if (!e.Attachment.is_null() && !e.Attachment.is_object()) return false;
  return !e.Type.empty();
}

bool DecodePlanFacts(std::string_view line, PlanFacts& f) {
  TopMembers members;
  if (!CheckLine(line, &members)) return false;
  // The values the record decoder leaves in each slot planning reads: the
  // last non-null one for texts and flags; the last one for values (null
  // clears them).
  std::array<std::string_view, 7> slots{};
  for (size_t i = 0; i < members.size(); ++i) {
    const TopMember& m = members.at(i);
    const Field* field = FindField(m.key);
    if (field == nullptr) continue;
    const char first = m.value[0];
    if (field->kind == FieldKind::kValue) {
      slots[static_cast<size_t>(field->slot)] = first == 'n' ? std::string_view() : m.value;
      continue;
    }
    if (first == 'n') continue;  // null leaves the member as it is
    if (field->kind == FieldKind::kFlag ? first != 't' && first != 'f' : first != '"') {
      return false;  // a member of the wrong type fails the record
    }
    if (field->slot >= 0) slots[static_cast<size_t>(field->slot)] = m.value;
  }
  const std::string_view message = slots[kMessage];
  const std::string_view attachment = slots[kAttachment];
  if (!message.empty() && message[0] != '{') return false;
  if (!attachment.empty() && attachment[0] != '{') return false;
  TextOf(slots[kType], f.Type);
  if (f.Type.empty()) return false;
  TextOf(slots[kTimestamp], f.Timestamp);
  f.IsMeta = !slots[kIsMeta].empty() && slots[kIsMeta][0] == 't';
  TextOf(slots[kSourceToolUseID], f.SourceToolUseID);
  f.Usage.reset();
  f.MessageID.clear();
  f.RequestID.clear();
  f.ToolResultIDs.clear();
  f.AttachmentType.clear();
  f.AttachmentHookEvent.clear();
  f.AttachmentToolUseID.clear();
  // The message's members planning reads, found in one pass.
  std::string_view usage, id, content;
  if (!message.empty() && (f.Type == "assistant" || (f.Type == "user" && !f.IsMeta))) {
    const bool assistant = f.Type == "assistant";
    ScanMembers(message, 0, [&](std::string_view key, std::string_view value) {
      if (assistant) {
        if (KeyIs(key, "usage")) usage = value;
        if (KeyIs(key, "id")) id = value;
      } else if (KeyIs(key, "content")) {
        content = value;
      }
    });
  }
  if (f.Type == "assistant") {
    f.Usage = UsageOfText(usage);
    TextOf(id, f.MessageID);
    TextOf(slots[kRequestID], f.RequestID);
  } else if (f.Type == "user" && !f.IsMeta) {
    if (!content.empty() && content[0] == '[') {
      std::string kind;
      std::string tool_use_id;
      size_t i = SkipSpaceAt(content, 1);
      while (content[i] != ']') {
        i = SkipSpaceAt(content, i);
        const size_t end = ValueEnd(content, i);
        std::string_view block = content.substr(i, end - i);
        if (block[0] == '{') {
          std::string_view type_value, id_value;
          ScanMembers(block, 0, [&](std::string_view key, std::string_view value) {
            if (KeyIs(key, "type")) type_value = value;
            if (KeyIs(key, "tool_use_id")) id_value = value;
          });
          TextOf(type_value, kind);
          if (kind == "tool_result") {
            TextOf(id_value, tool_use_id);
            if (!tool_use_id.empty()) f.ToolResultIDs.push_back(tool_use_id);
          }
        }
        i = SkipSpaceAt(content, end);
        if (content[i] == ',') ++i;
      }
    }
  } else if (f.Type == "attachment" && !attachment.empty()) {
    ScanMembers(attachment, 0, [&](std::string_view key, std::string_view value) {
      if (KeyIs(key, "type")) TextOf(value, f.AttachmentType);
      if (KeyIs(key, "hookEvent")) TextOf(value, f.AttachmentHookEvent);
      if (KeyIs(key, "toolUseID")) TextOf(value, f.AttachmentToolUseID);
    });
  }
  return true;
}

}  // namespace wispen::claudesession::detail
