// Byte-level edits of strict JSON text for installers that must keep a
// user's file exactly as written around their own entries.
#include <algorithm>
#include <set>

#include "internal/endpoint/hooks/jsonsplice.h"
#include "internal/endpoint/hooks/jsonsplice_detail.h"
#include "internal/foreignfile/foreignfile.h"
#include "lib/errors/errors.h"
#include "lib/sys/sys.h"
#include "lib/json/value.h"
#include "lib/json/writer.h"

namespace wispen::endpoint::hooks {
namespace detail {

namespace {

int64_t Size(std::string_view b) { return static_cast<int64_t>(b.size()); }

std::string_view Slice(std::string_view b, int64_t from, int64_t to) {
  from = std::clamp<int64_t>(from, 0, Size(b));
  to = std::clamp<int64_t>(to, from, Size(b));
  return b.substr(static_cast<size_t>(from), static_cast<size_t>(to - from));
}

std::string DecodeKey(std::string_view quoted) {
  // Most keys hold no escape and no control byte: their text is the key.
  if (quoted.size() >= 2 && quoted.front() == '"' && quoted.back() == '"') {
    std::string_view inner = quoted.substr(1, quoted.size() - 2);
    bool plain = true;
    for (unsigned char c : inner) {
      if (c == '\\' || c == '"' || c < 0x20 || c >= 0x80) {
        plain = false;
        break;
      }
    }
    if (plain) return std::string(inner);
  }
  auto v = json::Parse(quoted);
  if (!v || !v->is_string()) return "";
  return v->text();
}

}  // namespace

std::optional<std::string> jsonObject::duplicateKey() const {
  std::set<std::string_view> seen;
  for (const jsonMember& m : members) {
    if (!seen.insert(m.key).second) return m.key;
  }
  return std::nullopt;
}

const jsonMember* jsonObject::member(std::string_view key) const {
  for (const jsonMember& m : members) {
    if (m.key == key) return &m;
  }
  return nullptr;
}

int jsonObject::index(std::string_view key) const {
  for (size_t i = 0; i < members.size(); ++i) {
    if (members[i].key == key) return static_cast<int>(i);
  }
  return -1;
}

std::vector<jsonSpan> jsonObject::memberSpans() const {
  std::vector<jsonSpan> out;
  out.reserve(members.size());
  for (const jsonMember& m : members) out.push_back(m.span);
  return out;
}

bool isJSONSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

int64_t skipJSONSpace(std::string_view b, int64_t i) {
  while (i < Size(b) && isJSONSpace(b[static_cast<size_t>(i)])) ++i;
  return i;
}

int64_t scanJSONString(std::string_view b, int64_t i) {
  for (++i; i < Size(b); ++i) {
    const char c = b[static_cast<size_t>(i)];
    if (c == '\\') {
      ++i;
    } else if (c == '"') {
      return i + 1;
    }
  }
  return Size(b);
}

int64_t scanJSONValue(std::string_view b, int64_t i) {
  if (i >= Size(b)) return Size(b);
  const char first = b[static_cast<size_t>(i)];
  if (first == '"') return scanJSONString(b, i);
  if (first == '[' || first == '{') {
    int depth = 0;
    while (i < Size(b)) {
      const char c = b[static_cast<size_t>(i)];
      if (c == '"') {
        i = scanJSONString(b, i);
        continue;
      }
      if (c == '[' || c == '{') ++depth;
      if (c == ']' || c == '}') {
        if (--depth == 0) return i + 1;
      }
      ++i;
    }
    return Size(b);
  }
  while (i < Size(b)) {
    const char c = b[static_cast<size_t>(i)];
    if (isJSONSpace(c) || c == ',' || c == ']' || c == '}') break;
    ++i;
  }
  return i;
}

jsonObject scanJSONObject(std::string_view b, int64_t open) {
  jsonObject obj;
  obj.open = open;
  int64_t i = skipJSONSpace(b, open + 1);
  while (i < Size(b) && b[static_cast<size_t>(i)] != '}') {
    jsonMember m;
    const int64_t key_start = i;
    const int64_t key_end = scanJSONString(b, i);
    m.key = DecodeKey(Slice(b, key_start, key_end));
    i = skipJSONSpace(b, key_end);
    i = skipJSONSpace(b, i + 1);  // the colon
    m.value.start = i;
    m.value.end = scanJSONValue(b, i);
    m.span = {key_start, m.value.end};
    i = skipJSONSpace(b, m.value.end);
    obj.members.push_back(std::move(m));
    if (i < Size(b) && b[static_cast<size_t>(i)] == ',') i = skipJSONSpace(b, i + 1);
    if (i <= key_start) break;  // no progress on malformed text
  }
  obj.close = std::min(i, Size(b));
  return obj;
}

jsonArray scanJSONArray(std::string_view b, int64_t open) {
  jsonArray arr;
  arr.open = open;
  int64_t i = skipJSONSpace(b, open + 1);
  while (i < Size(b) && b[static_cast<size_t>(i)] != ']') {
    const int64_t start = i;
    const int64_t end = scanJSONValue(b, i);
    if (end <= start) break;
    arr.elements.push_back({start, end});
    i = skipJSONSpace(b, end);
    if (i < Size(b) && b[static_cast<size_t>(i)] == ',') i = skipJSONSpace(b, i + 1);
  }
  arr.close = std::min(i, Size(b));
  return arr;
}

std::string deleteJSONListItem(std::string_view b, const std::vector<jsonSpan>& items,
                               size_t index) {
  if (index >= items.size()) return std::string(b);
  int64_t from = 0, to = 0;
  if (items.size() == 1) {
    from = items[0].start;
    while (from > 0 && isJSONSpace(b[static_cast<size_t>(from - 1)])) --from;
    to = skipJSONSpace(b, items[0].end);
  } else if (index == 0) {
    from = items[0].start;
    to = items[1].start;
  } else {
    from = items[index - 1].end;
    to = items[index].end;
  }
  std::string out(Slice(b, 0, from));
  out.append(Slice(b, to, Size(b)));
  return out;
}

std::string jsonIndentUnit(std::string_view b) {
  size_t pos = 0;
  while (pos <= b.size()) {
    size_t nl = b.find('\n', pos);
    std::string_view line = b.substr(pos, nl == std::string_view::npos ? b.size() - pos : nl - pos);
    size_t n = 0;
    while (n < line.size() && (line[n] == ' ' || line[n] == '\t')) ++n;
    if (n > 0 && n < line.size() && line[n] != '\r') return std::string(line.substr(0, n));
    if (nl == std::string_view::npos) break;
    pos = nl + 1;
  }
  return "  ";
}

std::string jsonLineIndent(std::string_view b, int64_t offset) {
  offset = std::clamp<int64_t>(offset, 0, Size(b));
  int64_t start = offset;
  while (start > 0 && b[static_cast<size_t>(start - 1)] != '\n') --start;
  int64_t i = start;
  while (i < offset && (b[static_cast<size_t>(i)] == ' ' || b[static_cast<size_t>(i)] == '\t')) ++i;
  return std::string(Slice(b, start, i));
}

std::string marshalCrushString(std::string_view text) {
  // The shared writer escapes <, > and & for embedding in HTML; Crush's own
  // encoder leaves them, so the three bytes are copied between quoted runs.
  std::string out = "\"";
  size_t pos = 0;
  while (pos <= text.size()) {
    size_t cut = text.find_first_of("<>&", pos);
    std::string_view run =
        text.substr(pos, cut == std::string_view::npos ? text.size() - pos : cut - pos);
    std::string quoted;
    json::AppendQuoted(quoted, run);
    out.append(quoted, 1, quoted.size() - 2);
    if (cut == std::string_view::npos) break;
    out.push_back(text[cut]);
    pos = cut + 1;
  }
  out.push_back('"');
  return out;
}

std::string indentJSON(std::string_view src, std::string_view prefix, std::string_view step) {
  std::string out;
  out.reserve(src.size() * 2);
  int depth = 0;
  bool need_indent = false, in_string = false, escaped = false;
  auto newline = [&] {
    out.push_back('\n');
    out.append(prefix);
    for (int d = 0; d < depth; ++d) out.append(step);
  };
  for (char c : src) {
    if (in_string) {
      out.push_back(c);
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    if (isJSONSpace(c)) continue;
    if (need_indent && c != ']' && c != '}') {
      need_indent = false;
      ++depth;
      newline();
    }
    switch (c) {
      case '"':
        in_string = true;
        out.push_back(c);
        break;
      case '{':
      case '[':
        out.push_back(c);
        need_indent = true;
        break;
      case ',':
        out.push_back(c);
        newline();
        break;
      case ':':
        out += ": ";
        break;
      case '}':
      case ']':
        if (need_indent) {
          need_indent = false;
        } else {
          --depth;
          newline();
        }
        out.push_back(c);
        break;
      default:
        out.push_back(c);
    }
  }
  return out;
}

std::string jsonMemberSeparator(std::string_view b, const jsonMember& m) {
  const int64_t key_end = scanJSONString(b, m.span.start);
  return std::string(Slice(b, key_end, m.value.start));
}

std::string insertJSONListItem(std::string_view b, int64_t open, int64_t close,
                               const std::vector<jsonSpan>& items, bool keyed, std::string_view key,
                               std::string_view value, std::optional<std::string> separator) {
  const std::string le = b.find("\r\n") != std::string_view::npos ? "\r\n" : "\n";
  const std::string base = jsonLineIndent(b, open);
  const std::string unit = jsonIndentUnit(b);
  std::string gap, item_indent;
  bool multi = false;
  if (!items.empty()) {
    gap = std::string(Slice(b, open + 1, items.front().start));
    const size_t nl = gap.rfind('\n');
    multi = nl != std::string::npos;
    if (multi) item_indent = gap.substr(nl + 1);
  } else {
    int64_t s = skipJSONSpace(b, 0), e = Size(b);
    while (e > s && isJSONSpace(b[static_cast<size_t>(e - 1)])) --e;
    multi = e - s <= 2 || Slice(b, s, e).find('\n') != std::string_view::npos;
    if (multi) {
      item_indent = base + unit;
      gap = le + item_indent;
    }
  }
  std::string step = unit;
  if (item_indent.size() > base.size() && item_indent.starts_with(base)) {
    step = item_indent.substr(base.size());
  }
  std::string text(value);
  if (multi) {
    std::string indented = indentJSON(value, item_indent, step);
    text.clear();
    for (char c : indented) {
      if (c == '\n') {
        text += le;
      } else {
        text.push_back(c);
      }
    }
  }
  if (keyed) {
    std::string sep = separator ? *separator : (multi ? ": " : ":");
    text = marshalCrushString(key) + sep + text;
  }
  std::string out;
  out.reserve(b.size() + text.size() + gap.size() + 8);
  if (!items.empty()) {
    const int64_t last = items.back().end;
    out.append(Slice(b, 0, last));
    out.push_back(',');
    out += gap;
    out += text;
    out.append(Slice(b, last, Size(b)));
    return out;
  }
  out.append(Slice(b, 0, open + 1));
  out += gap;
  out += text;
  if (multi) out += le + base;
  out.append(Slice(b, close, Size(b)));
  return out;
}

namespace {

// Values written into the text keep their members in the order given, as
// the installers build them.
constexpr json::WriteOptions kInOrder{.keep_value_order = true};

bool SpliceObjectInto(std::string& b, int64_t open, const json::Value& want);

// Edits the array opening at `open` in `b` into `want`: elements that stay
// in order are kept as written, the others cut out, and the rest of `want`
// appended after the last one kept, laid out like the elements there.
void SpliceArrayInto(std::string& b, int64_t open, const json::Value& want) {
  jsonArray arr = scanJSONArray(b, open);
  const auto& elements = want.items();
  size_t next = 0;  // the first element of `want` not yet in place
  for (size_t i = 0; i < arr.elements.size();) {
    const jsonSpan span = arr.elements[i];
    auto have = json::Parse(Slice(b, span.start, span.end));
    if (next < elements.size() && have && json::Encode(*have, kInOrder) == json::Encode(elements[next], kInOrder)) {
      ++next;
      ++i;
      continue;
    }
    b = deleteJSONListItem(b, arr.elements, i);
    arr = scanJSONArray(b, open);
  }
  for (; next < elements.size(); ++next) {
    arr = scanJSONArray(b, open);
    b = insertJSONListItem(b, arr.open, arr.close, arr.elements, false, "",
                           json::Encode(elements[next], kInOrder), std::nullopt);
  }
}

// Edits the object opening at `open` in `b` into `want`; false when a member
// key repeats.
bool SpliceObjectInto(std::string& b, int64_t open, const json::Value& want) {
  jsonObject obj = scanJSONObject(b, open);
  if (obj.duplicateKey()) return false;
  for (size_t i = obj.members.size(); i-- > 0;) {
    if (want.Find(obj.members[i].key) == nullptr) {
      b = deleteJSONListItem(b, obj.memberSpans(), i);
      obj = scanJSONObject(b, open);
    }
  }
  for (const json::Member& m : want.members()) {
    obj = scanJSONObject(b, open);
    const jsonMember* have = obj.member(m.key);
    const std::string text = json::Encode(m.value, kInOrder);
    if (have == nullptr) {
      std::optional<std::string> sep;
      if (!obj.members.empty()) sep = jsonMemberSeparator(b, obj.members.front());
      b = insertJSONListItem(b, obj.open, obj.close, obj.memberSpans(), true, m.key, text, sep);
      continue;
    }
    const std::string_view old_text =
        std::string_view(b).substr(static_cast<size_t>(have->value.start),
                                   static_cast<size_t>(have->value.end - have->value.start));
    auto old_value = json::Parse(old_text);
    if (old_value && json::Encode(*old_value, kInOrder) == text) continue;
    if (old_value && old_value->is_object() && m.value.is_object()) {
      if (!SpliceObjectInto(b, have->value.start, m.value)) return false;
      continue;
    }
    if (old_value && old_value->is_array() && m.value.is_array()) {
      SpliceArrayInto(b, have->value.start, m.value);
      continue;
    }
    std::string replacement = text;
    if ((m.value.is_object() || m.value.is_array()) &&
        std::string_view(b).find('\n') != std::string_view::npos) {
      replacement = indentJSON(text, jsonLineIndent(b, have->span.start), jsonIndentUnit(b));
    }
    b = std::string(Slice(b, 0, have->value.start)) + replacement +
        std::string(Slice(b, have->value.end, Size(b)));
  }
  return true;
}

}  // namespace

std::optional<std::string> spliceJSONDocument(std::string_view bytes, const json::Value& after) {
  if (!after.is_object()) return std::nullopt;
  const int64_t open = skipJSONSpace(bytes, 0);
  if (open >= Size(bytes) || bytes[static_cast<size_t>(open)] != '{') return std::nullopt;
  std::string out(bytes);
  if (!SpliceObjectInto(out, open, after)) return std::nullopt;
  auto reread = json::Parse(out);
  if (!reread || json::Encode(*reread) != json::Encode(after)) return std::nullopt;
  return out;
}

namespace {

// `v` with the members of every object that `like` has too in `like`'s
// order, followed by those new to it in their own order.
json::Value OrderedLike(const json::Value& v, const json::Value& like) {
  if (v.is_array() && like.is_array()) {
    json::Value out = json::Value::Array();
    for (size_t i = 0; i < v.items().size(); ++i) {
      const json::Value& e = v.items()[i];
      out.Append(i < like.items().size() ? OrderedLike(e, like.items()[i]) : e);
    }
    return out;
  }
  if (!v.is_object() || !like.is_object()) return v;
  json::Value out = json::Value::Object();
  for (const json::Member& m : like.members()) {
    if (const json::Value* now = v.Find(m.key)) out.Set(m.key, OrderedLike(*now, m.value));
  }
  for (const json::Member& m : v.members()) {
    if (like.Find(m.key) == nullptr) out.Set(m.key, m.value);
  }
  return out;
}

}  // namespace

}  // namespace detail

std::string KeepJSONLayout(const std::optional<std::string>& before, std::string encoded) {
  if (!before) return encoded;
  auto was = json::Parse(*before);
  auto now = json::Parse(encoded);
  if (!was || !now || !was->is_object() || !now->is_object()) return encoded;
  if (auto spliced = detail::spliceJSONDocument(*before, detail::OrderedLike(*now, *was))) {
    return std::move(*spliced);
  }
  return encoded;
}

Status WriteJSONKeepingLayout(const fs::path& path, std::string encoded, uint32_t mode) {
  std::optional<std::string> before;
  if (auto bytes = foreignfile::Read(path)) {
    before = std::move(*bytes);
  } else if (!errors::Is(bytes.error(), sys::ErrNotExist)) {
    return bytes.error();
  }
  return foreignfile::Write(path, KeepJSONLayout(before, std::move(encoded)), mode);
}

}  // namespace wispen::endpoint::hooks
