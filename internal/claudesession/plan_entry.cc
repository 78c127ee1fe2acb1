// The planning walk's decode of a transcript line: the same verdict as
// DecodeEntry on every line, without building the values planning never
// reads. The line is checked once under the reader's own rules (depth limit,
// escapes, numbers, literals, trailing data); then only the members planning
// reads are taken out of the checked text, each through the reader itself,
// so they decode exactly as a full read would have them.
#include <array>
#include <cstdint>
#include <deque>
#include <string>
#include <string_view>
#include <vector>

#include "internal/claudesession/store.h"
#include "lib/json/json_detail.h"

namespace wispen::claudesession::detail {
namespace {

using json::Value;

constexpr int kMaxDepth = 1000;  // the reader's default nesting limit

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

bool IsHex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Checks one text under the reader's rules without building anything.
class Checker {
 public:
  explicit Checker(std::string_view s) : s_(s) {}

  // True when the text is exactly one JSON object with white space around.
  bool Object() {
    SkipSpace();
    if (pos_ >= s_.size() || s_[pos_] != '{') return false;
    if (!ObjectAt(1)) return false;
    SkipSpace();
    return pos_ == s_.size();
  }

 private:
  void SkipSpace() {
    while (pos_ < s_.size() && IsSpace(s_[pos_])) ++pos_;
  }

  bool Value(int depth) {
    SkipSpace();
    if (pos_ >= s_.size()) return false;
    const char c = s_[pos_];
    switch (c) {
      case '{':
        return ObjectAt(depth + 1);
      case '[':
        return ArrayAt(depth + 1);
      case '"':
        return String();
      case 't':
        return Literal("true");
      case 'f':
        return Literal("false");
      case 'n':
        return Literal("null");
      default:
        if (c == '-' || (c >= '0' && c <= '9')) return Number();
        return false;
    }
  }

  bool Literal(std::string_view word) {
    if (s_.substr(pos_, word.size()) != word) return false;
    pos_ += word.size();
    return true;
  }

  bool Digits() {
    if (pos_ >= s_.size() || s_[pos_] < '0' || s_[pos_] > '9') return false;
    while (pos_ < s_.size() && s_[pos_] >= '0' && s_[pos_] <= '9') ++pos_;
    return true;
  }

  bool Number() {
    if (s_[pos_] == '-') ++pos_;
    if (pos_ >= s_.size()) return false;
    if (s_[pos_] == '0') {
      ++pos_;
    } else if (!Digits()) {
      return false;
    }
    if (pos_ < s_.size() && s_[pos_] == '.') {
      ++pos_;
      if (!Digits()) return false;
    }
    if (pos_ < s_.size() && (s_[pos_] == 'e' || s_[pos_] == 'E')) {
      ++pos_;
      if (pos_ < s_.size() && (s_[pos_] == '+' || s_[pos_] == '-')) ++pos_;
      if (!Digits()) return false;
    }
    return true;
  }

  // Invalid UTF-8 and lone surrogates are read as U+FFFD, never refused:
  // only a control character, a bad escape or the end of the text fail.
  bool String() {
    ++pos_;
    const size_t n = s_.size();
    for (;;) {
      pos_ = json::detail::SkipQuietBlocks<'"', '\\'>(s_, pos_);
      while (pos_ < n) {
        const auto u = static_cast<unsigned char>(s_[pos_]);
        if (u == '"' || u == '\\' || u < 0x20) break;
        ++pos_;
      }
      if (pos_ >= n) return false;
      const char c = s_[pos_];
      if (c == '"') {
        ++pos_;
        return true;
      }
      if (c != '\\') return false;
      if (++pos_ >= n) return false;
      switch (s_[pos_++]) {
        case '"':
        case '\\':
        case '/':
        case 'b':
        case 'f':
        case 'n':
        case 'r':
        case 't':
          break;
        case 'u':
          // A surrogate pair is two escapes, each checked in turn.
          if (pos_ + 4 > n) return false;
          for (int k = 0; k < 4; ++k) {
            if (!IsHex(s_[pos_ + static_cast<size_t>(k)])) return false;
          }
          pos_ += 4;
          break;
        default:
          return false;
      }
    }
  }

  bool ArrayAt(int depth) {
    if (depth > kMaxDepth) return false;
    ++pos_;
    SkipSpace();
    if (pos_ < s_.size() && s_[pos_] == ']') {
      ++pos_;
      return true;
    }
    for (;;) {
      if (!Value(depth)) return false;
      SkipSpace();
      if (pos_ >= s_.size()) return false;
      if (s_[pos_] == ',') {
        ++pos_;
        continue;
      }
      if (s_[pos_] == ']') {
        ++pos_;
        return true;
      }
      return false;
    }
  }

  bool ObjectAt(int depth) {
    if (depth > kMaxDepth) return false;
    ++pos_;
    SkipSpace();
    if (pos_ < s_.size() && s_[pos_] == '}') {
      ++pos_;
      return true;
    }
    for (;;) {
      SkipSpace();
      if (pos_ >= s_.size() || s_[pos_] != '"') return false;
      if (!String()) return false;
      SkipSpace();
      if (pos_ >= s_.size() || s_[pos_] != ':') return false;
      ++pos_;
      if (!Value(depth)) return false;
      SkipSpace();
      if (pos_ >= s_.size()) return false;
      if (s_[pos_] == ',') {
        ++pos_;
        continue;
      }
      if (s_[pos_] == '}') {
        ++pos_;
        return true;
      }
      return false;
    }
  }

  std::string_view s_;
  size_t pos_ = 0;
};

// Reading text already checked by Checker: no step here can fail.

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

// One member of a checked object: its key as the reader decodes it and its
// value's text.
struct RawMember {
  std::string_view key;
  std::string_view value;
};

// The text between a string token's quotes as the reader decodes it: the
// bytes themselves when no escape or invalid byte changes them.
std::string_view DecodedString(std::string_view token, std::string& spill) {
  std::string_view inner = token.substr(1, token.size() - 2);
  if (inner.find('\\') == std::string_view::npos && json::ValidUtf8(inner)) return inner;
  auto v = json::Parse(token);
  spill = v ? v->text() : std::string();
  return spill;
}

// Calls `each(member)` for every member of the checked object at `at`, in
// the order written, each exact key once: at the place of its first
// occurrence with the value of its last, as the reader folds repeated keys.
template <class Each>
void ForEachMember(std::string_view s, size_t at, Each each) {
  // Rewritten keys are rare; they live here, at fixed places, for the walk.
  std::deque<std::string> spills;
  std::vector<RawMember> members;
  size_t i = SkipSpaceAt(s, at + 1);
  if (s[i] == '}') return;
  for (;;) {
    i = SkipSpaceAt(s, i);
    const size_t key_end = StringEnd(s, i);
    std::string spill;
    std::string_view key = DecodedString(s.substr(i, key_end - i), spill);
    if (key.data() == spill.data()) {
      spills.push_back(std::move(spill));
      key = spills.back();
    }
    i = SkipSpaceAt(s, key_end) + 1;  // past the colon
    i = SkipSpaceAt(s, i);
    const size_t value_end = ValueEnd(s, i);
    std::string_view value = s.substr(i, value_end - i);
    bool repeated = false;
    for (RawMember& m : members) {
      if (m.key == key) {
        m.value = value;
        repeated = true;
        break;
      }
    }
    if (!repeated) members.push_back({key, value});
    i = SkipSpaceAt(s, value_end);
    if (s[i] == '}') break;
    ++i;  // the comma
  }
  for (const RawMember& m : members) each(m);
}

// The reader's value of checked text.
Value Read(std::string_view text) {
  auto v = json::Parse(text);
  return v ? std::move(*v) : Value();
}

// `kind` of a checked value's text, from its first byte.
bool IsNullText(std::string_view v) { return v[0] == 'n'; }
bool IsStringText(std::string_view v) { return v[0] == '"'; }
bool IsBoolText(std::string_view v) { return v[0] == 't' || v[0] == 'f'; }
bool IsObjectText(std::string_view v) { return v[0] == '{'; }

// An object holding, of the checked object `text`, only the members named.
template <class ReadFn>
Value Members(std::string_view text, std::initializer_list<std::string_view> names,
              const ReadFn& read) {
  std::vector<json::Member> kept;
  ForEachMember(text, 0, [&](const RawMember& m) {
    for (std::string_view name : names) {
      if (m.key == name) kept.push_back(json::Member{std::string(name), read(name, m.value)});
    }
  });
  return Value::Object(std::move(kept));
}

// A "content" list reduced to what planning reads of each block.
Value ContentBlocks(std::string_view text) {
  Value list = Value::Array();
  auto& items = list.mutable_items();
  size_t i = SkipSpaceAt(text, 1);
  if (text[i] == ']') return list;
  auto plain = [](std::string_view, std::string_view v) { return Read(v); };
  for (;;) {
    i = SkipSpaceAt(text, i);
    const size_t end = ValueEnd(text, i);
    std::string_view item = text.substr(i, end - i);
    items.push_back(IsObjectText(item) ? Members(item, {"type", "tool_use_id"}, plain) : Value());
    i = SkipSpaceAt(text, end);
    if (text[i] == ']') break;
    ++i;
  }
  return list;
}

enum class FieldKind : uint8_t { kText, kFlag, kValue };

struct Field {
  std::string_view key;
  FieldKind kind;
  std::string Entry::*text = nullptr;
  bool Entry::*flag = nullptr;
  Value Entry::*value = nullptr;
};

// Entry's members in the order of its field list, which decides which of
// them a key matched only without letter case goes to.
const std::array<Field, 20>& Fields() {
  using K = FieldKind;
  static const std::array<Field, 20> fields = {{
      {"parentUuid", K::kText, &Entry::ParentUUID},
      {"isSidechain", K::kFlag, nullptr, &Entry::IsSidechain},
      {"promptId", K::kText, &Entry::PromptID},
      {"type", K::kText, &Entry::Type},
      {"subtype", K::kText, &Entry::Subtype},
      {"uuid", K::kText, &Entry::UUID},
      {"timestamp", K::kText, &Entry::Timestamp},
      {"userType", K::kText, &Entry::UserType},
      {"entrypoint", K::kText, &Entry::Entrypoint},
      {"cwd", K::kText, &Entry::CWD},
      {"sessionId", K::kText, &Entry::SessionID},
      {"version", K::kText, &Entry::Version},
      {"gitBranch", K::kText, &Entry::GitBranch},
      {"isMeta", K::kFlag, nullptr, &Entry::IsMeta},
      {"sourceToolUseID", K::kText, &Entry::SourceToolUseID},
      {"message", K::kValue, nullptr, nullptr, &Entry::Message},
      {"attachment", K::kValue, nullptr, nullptr, &Entry::Attachment},
      {"requestId", K::kText, &Entry::RequestID},
      {"attributionAgent", K::kText, &Entry::AttributionAgent},
      {"agentId", K::kText, &Entry::AgentID},
  }};
  return fields;
}

const Field* FindField(std::string_view key) {
  for (const Field& f : Fields()) {
    if (f.key == key) return &f;
  }
  for (const Field& f : Fields()) {
    if (json::detail::EqualFoldKey(f.key, key)) return &f;
  }
  return nullptr;
}

}  // namespace

bool DecodePlanEntryInto(std::string_view line, Entry& e) {
  if (!Checker(line).Object()) return false;
  const size_t open = SkipSpaceAt(line, 0);
  bool ok = true;
  // The value texts "message" and "attachment" were last given; empty for
  // null or none.
  std::string_view message, attachment;
  ForEachMember(line, open, [&](const RawMember& m) {
    const Field* f = FindField(m.key);
    if (f == nullptr) return;
    if (f->kind == FieldKind::kValue) {
      (f->value == &Entry::Message ? message : attachment) =
          IsNullText(m.value) ? std::string_view() : m.value;
      return;
    }
    if (IsNullText(m.value)) return;  // null leaves the member as it is
    if (f->kind == FieldKind::kFlag) {
      if (IsBoolText(m.value)) {
        e.*(f->flag) = m.value[0] == 't';
      } else {
        ok = false;
      }
      return;
    }
    if (!IsStringText(m.value)) {
      ok = false;
      return;
    }
    std::string spill;
    std::string_view text = DecodedString(m.value, spill);
    if (text.data() == spill.data()) {
      e.*(f->text) = std::move(spill);
    } else {
      (e.*(f->text)).assign(text);
    }
  });
  if (!ok) return false;
  if (!message.empty() && !IsObjectText(message)) return false;
  if (!attachment.empty() && !IsObjectText(attachment)) return false;
  if (e.Type.empty()) return false;
  if (!message.empty()) {
    e.Message = Members(message, {"id", "usage", "content"},
                        [](std::string_view name, std::string_view v) {
                          if (name == "content") return v[0] == '[' ? ContentBlocks(v) : Value();
                          return Read(v);
                        });
  }
  if (!attachment.empty()) {
    e.Attachment = Members(attachment, {"type", "hookEvent", "toolUseID"},
                           [](std::string_view, std::string_view v) { return Read(v); });
  }
  return true;
}

}  // namespace wispen::claudesession::detail
