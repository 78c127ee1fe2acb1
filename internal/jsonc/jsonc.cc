// The reader and the text-preserving editor of JSON with comments.
#include "internal/jsonc/jsonc.h"

#include <algorithm>
#include <string>
#include <utility>

#include "internal/jsonc/jsonc_detail.h"
#include "lib/json/writer.h"
#include "lib/textquote/textquote.h"

namespace wispen::jsonc {

Value::Value() = default;
Value::~Value() = default;
Value::Value(const Value&) = default;
Value::Value(Value&&) noexcept = default;
Value& Value::operator=(const Value&) = default;
Value& Value::operator=(Value&&) noexcept = default;

Value Bool(bool b) {
  Value v;
  v.kind = Value::Kind::kBool;
  v.flag = b;
  return v;
}
Value String(std::string s) {
  Value v;
  v.kind = Value::Kind::kString;
  v.text = std::move(s);
  return v;
}
Value Number(std::string digits) {
  Value v;
  v.kind = Value::Kind::kNumber;
  v.text = std::move(digits);
  return v;
}
Value Int(int64_t n) { return Number(std::to_string(n)); }
Value Raw(std::string json_text) {
  Value v;
  v.kind = Value::Kind::kRaw;
  v.text = std::move(json_text);
  return v;
}
Value Ordered(std::vector<Field> fields) {
  Value v;
  v.kind = Value::Kind::kOrdered;
  v.fields = std::move(fields);
  return v;
}
Value List(std::vector<Value> items) {
  Value v;
  v.kind = Value::Kind::kList;
  v.items = std::move(items);
  return v;
}
Value Json(json::Value other) {
  Value v;
  v.kind = Value::Kind::kJson;
  v.other = std::move(other);
  return v;
}

bool IsPathError(const Error& err) { return errors::Is(err, ErrPath); }

namespace {

Error PathError(std::string message) { return Error::FromErrno(0, std::move(message), &ErrPath); }

Error Repeated(std::string_view key) {
  return PathError(textquote::Quote(key) + " appears more than once");
}

constexpr std::string_view kNotObject = "the document is not a JSON object";

}  // namespace

namespace detail {

namespace {

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

bool EndsToken(char c) {
  switch (c) {
    case ',':
    case '}':
    case ']':
    case ' ':
    case '\t':
    case '\r':
    case '\n':
    case '/':
      return true;
    default:
      return false;
  }
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

bool ValidNumber(std::string_view s) {
  size_t i = 0;
  const size_t n = s.size();
  if (i < n && s[i] == '-') ++i;
  if (i >= n) return false;
  if (s[i] == '0') {
    ++i;
  } else if (IsDigit(s[i])) {
    while (i < n && IsDigit(s[i])) ++i;
  } else {
    return false;
  }
  if (i < n && s[i] == '.') {
    ++i;
    if (i >= n || !IsDigit(s[i])) return false;
    while (i < n && IsDigit(s[i])) ++i;
  }
  if (i < n && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < n && (s[i] == '+' || s[i] == '-')) ++i;
    if (i >= n || !IsDigit(s[i])) return false;
    while (i < n && IsDigit(s[i])) ++i;
  }
  return i == n;
}

// A byte as a single-quoted character literal.
std::string QuoteChar(unsigned char c) {
  switch (c) {
    case '\'':
      return "'\\''";
    case '\\':
      return "'\\\\'";
    case '\n':
      return "'\\n'";
    case '\r':
      return "'\\r'";
    case '\t':
      return "'\\t'";
    default:
      break;
  }
  if (c >= 0x20 && c < 0x7f) return std::string("'") + static_cast<char>(c) + "'";
  return fmt::format("'\\x{:02x}'", c);
}

constexpr int kMaxDepth = 200;

class Parser {
 public:
  explicit Parser(std::string_view text) : t_(text), n_(static_cast<int64_t>(text.size())) {}

  Result<jsonDocument> Document() {
    jsonDocument doc;
    if (!Skip()) return *err_;
    if (pos_ >= n_) return doc;
    doc.empty = false;
    if (!ParseValue(0, doc.root)) return *err_;
    if (!Skip()) return *err_;
    if (pos_ < n_) {
      Fail("unexpected content after the document");
      return *err_;
    }
    return doc;
  }

 private:
  void Fail(std::string_view message) {
    const int64_t at = std::min(pos_, n_);
    const int64_t line = 1 + std::count(t_.begin(), t_.begin() + at, '\n');
    err_ = errors::Errorf("line {}: {}", line, message);
  }

  bool Skip() {
    while (pos_ < n_) {
      const char c = t_[pos_];
      if (IsSpace(c)) {
        ++pos_;
        continue;
      }
      if (c != '/' || pos_ + 1 >= n_) return true;
      const char d = t_[pos_ + 1];
      if (d == '/') {
        const size_t nl = t_.find('\n', pos_ + 2);
        pos_ = nl == std::string_view::npos ? n_ : static_cast<int64_t>(nl);
      } else if (d == '*') {
        const size_t close = t_.find("*/", pos_ + 2);
        if (close == std::string_view::npos) {
          Fail("unterminated comment");
          return false;
        }
        pos_ = static_cast<int64_t>(close) + 2;
      } else {
        return true;
      }
    }
    return true;
  }

  // Scans a string from its opening quote; `decoded`, when given, receives
  // its decoded text.
  bool Str(std::string* decoded) {
    const int64_t start = pos_;
    ++pos_;
    bool plain = true;
    while (true) {
      if (pos_ >= n_) {
        pos_ = n_;
        Fail("unterminated string");
        return false;
      }
      const unsigned char c = static_cast<unsigned char>(t_[pos_]);
      if (c == '\\') {
        plain = false;
        pos_ += 2;
        continue;
      }
      if (c == '"') {
        ++pos_;
        break;
      }
      if (c == '\n') {
        Fail("unterminated string");
        return false;
      }
      if (c < 0x20 || c >= 0x80) plain = false;
      ++pos_;
    }
    const std::string_view quoted = t_.substr(start, pos_ - start);
    if (plain) {
      if (decoded != nullptr) decoded->assign(quoted.substr(1, quoted.size() - 2));
      return true;
    }
    auto v = json::Parse(quoted);
    if (!v || !v->is_string()) {
      Fail("invalid string: " + (v ? std::string("not a string") : v.error().Message()));
      return false;
    }
    if (decoded != nullptr) *decoded = std::move(*v->mutable_text());
    return true;
  }

  bool ParseValue(int depth, jsonNode& node) {
    if (pos_ >= n_) {
      Fail("unexpected end of document");
      return false;
    }
    if (depth > kMaxDepth) {
      Fail("document is nested too deeply");
      return false;
    }
    node.depth = depth;
    node.start = pos_;
    const char c = t_[pos_];
    if (c == '"') {
      node.kind = jsonKind::kScalar;
      if (!Str(nullptr)) return false;
    } else if (c == '[') {
      node.kind = jsonKind::kArray;
      if (!Array(depth, node)) return false;
    } else if (c == '{') {
      node.kind = jsonKind::kObject;
      if (!Object(depth, node)) return false;
    } else {
      node.kind = jsonKind::kScalar;
      int64_t end = pos_;
      while (end < n_ && !EndsToken(t_[end])) ++end;
      const std::string_view run = t_.substr(pos_, end - pos_);
      if (run.empty()) {
        Fail("unexpected " + QuoteChar(static_cast<unsigned char>(c)));
        return false;
      }
      if (run != "true" && run != "false" && run != "null" && !ValidNumber(run)) {
        Fail("invalid value " + textquote::Quote(run));
        return false;
      }
      pos_ = end;
    }
    node.end = pos_;
    return true;
  }

  bool Object(int depth, jsonNode& node) {
    ++pos_;
    while (true) {
      if (!Skip()) return false;
      if (pos_ >= n_) {
        Fail("unterminated object");
        return false;
      }
      if (t_[pos_] == '}') {
        ++pos_;
        return true;
      }
      if (!node.members.empty()) {
        if (t_[pos_] != ',') {
          Fail("expected , or } in object");
          return false;
        }
        ++pos_;
        if (!Skip()) return false;
        if (pos_ >= n_) {
          Fail("unterminated object");
          return false;
        }
        if (t_[pos_] == '}') {
          ++pos_;
          return true;
        }
      }
      if (t_[pos_] != '"') {
        Fail("expected a quoted key");
        return false;
      }
      jsonMember m;
      m.keyStart = pos_;
      if (!Str(&m.key)) return false;
      m.keyEnd = pos_;
      if (!Skip()) return false;
      if (pos_ >= n_ || t_[pos_] != ':') {
        Fail("expected : after key " + textquote::Quote(m.key));
        return false;
      }
      ++pos_;
      if (!Skip()) return false;
      if (!ParseValue(depth + 1, m.value)) return false;
      node.members.push_back(std::move(m));
    }
  }

  bool Array(int depth, jsonNode& node) {
    ++pos_;
    while (true) {
      if (!Skip()) return false;
      if (pos_ >= n_) {
        Fail("unterminated array");
        return false;
      }
      if (t_[pos_] == ']') {
        ++pos_;
        return true;
      }
      if (!node.elems.empty()) {
        if (t_[pos_] != ',') {
          Fail("expected , or ] in array");
          return false;
        }
        ++pos_;
        if (!Skip()) return false;
        if (pos_ >= n_) {
          Fail("unterminated array");
          return false;
        }
        if (t_[pos_] == ']') {
          ++pos_;
          return true;
        }
      }
      jsonNode elem;
      if (!ParseValue(depth + 1, elem)) return false;
      node.elems.push_back(std::move(elem));
    }
  }

  std::string_view t_;
  int64_t n_;
  int64_t pos_ = 0;
  std::optional<Error> err_;
};

void AppendKey(std::string& out, std::string_view key) { json::AppendQuoted(out, key); }

}  // namespace

Result<jsonDocument> parseJSONC(std::string_view text) { return Parser(text).Document(); }

std::string jsonStyle::indent(int depth) const {
  std::string out;
  for (int i = 0; i < depth; ++i) out += unit;
  return out;
}

jsonStyle detectJSONStyle(std::string_view text) {
  jsonStyle style;
  if (text.find("\r\n") != std::string_view::npos) style.eol = "\r\n";
  bool found = false;
  size_t best = 0;
  size_t pos = 0;
  while (pos <= text.size()) {
    size_t nl = text.find('\n', pos);
    if (nl == std::string_view::npos) nl = text.size();
    const std::string_view line = text.substr(pos, nl - pos);
    size_t lead = 0;
    while (lead < line.size() && (line[lead] == ' ' || line[lead] == '\t')) ++lead;
    if (lead > 0 && lead < line.size() && line[lead] == '"' && (!found || lead < best)) {
      found = true;
      best = lead;
      style.unit = std::string(line.substr(0, lead));
    }
    pos = nl + 1;
  }
  return style;
}

void writeStandardJSON(std::string_view text, const jsonNode& node, std::string& out) {
  switch (node.kind) {
    case jsonKind::kObject:
      out += '{';
      for (size_t i = 0; i < node.members.size(); ++i) {
        if (i > 0) out += ',';
        AppendKey(out, node.members[i].key);
        out += ':';
        writeStandardJSON(text, node.members[i].value, out);
      }
      out += '}';
      return;
    case jsonKind::kArray:
      out += '[';
      for (size_t i = 0; i < node.elems.size(); ++i) {
        if (i > 0) out += ',';
        writeStandardJSON(text, node.elems[i], out);
      }
      out += ']';
      return;
    case jsonKind::kScalar:
      out.append(text.substr(node.start, node.end - node.start));
      return;
  }
}

std::string renderJSON(const Value& value, const std::string& unit, const std::string& eol,
                       int depth, bool compact, std::string_view key_separator) {
  auto indent = [&](int d) {
    std::string out;
    for (int i = 0; i < d; ++i) out += unit;
    return out;
  };
  auto container = [&](char open, char close, size_t count, auto item) {
    if (count == 0) return std::string{open, close};
    std::string out(1, open);
    if (compact) {
      for (size_t i = 0; i < count; ++i) {
        if (i > 0) out += ',';
        out += item(i);
      }
    } else {
      const std::string inner = indent(depth + 1);
      out += eol;
      out += inner;
      for (size_t i = 0; i < count; ++i) {
        if (i > 0) {
          out += ',';
          out += eol;
          out += inner;
        }
        out += item(i);
      }
      out += eol;
      out += indent(depth);
    }
    out += close;
    return out;
  };
  switch (value.kind) {
    case Value::Kind::kBool:
      return value.flag ? "true" : "false";
    case Value::Kind::kString:
      return Quote(value.text);
    case Value::Kind::kRaw:
    case Value::Kind::kNumber:
      return value.text;
    case Value::Kind::kOrdered:
      return container('{', '}', value.fields.size(), [&](size_t i) {
        const Field& f = value.fields[i];
        return Quote(f.Key) + std::string(key_separator) +
               renderJSON(f.Val, unit, eol, depth + 1, compact, key_separator);
      });
    case Value::Kind::kList:
      return container('[', ']', value.items.size(), [&](size_t i) {
        return renderJSON(value.items[i], unit, eol, depth + 1, compact, key_separator);
      });
    case Value::Kind::kJson:
      return json::Encode(value.other);
    case Value::Kind::kNull:
      break;
  }
  return "null";
}

std::vector<span> memberSpans(const jsonNode& object) {
  std::vector<span> out;
  out.reserve(object.members.size());
  for (const jsonMember& m : object.members) out.push_back({m.keyStart, m.value.end});
  return out;
}

std::vector<span> elemSpans(const jsonNode& array) {
  std::vector<span> out;
  out.reserve(array.elems.size());
  for (const jsonNode& e : array.elems) out.push_back({e.start, e.end});
  return out;
}

bool isCompact(std::string_view text, const jsonNode& container, const std::vector<span>& items) {
  if (items.empty()) return false;
  return text.substr(container.start, container.end - container.start).find('\n') ==
         std::string_view::npos;
}

namespace {

std::string_view TrimSpace(std::string_view s) {
  while (!s.empty() && IsSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsSpace(s.back())) s.remove_suffix(1);
  return s;
}

}  // namespace

std::string keySeparator(std::string_view text, const jsonNode& object) {
  for (const jsonMember& m : object.members) {
    std::string_view between = text.substr(m.keyEnd, m.value.start - m.keyEnd);
    if (TrimSpace(between) != ":") continue;
    while (!between.empty() && (between.front() == ' ' || between.front() == '\t')) {
      between.remove_prefix(1);
    }
    if (!between.empty() && between.front() == ':' && between.back() == ':') return ":";
    return ": ";
  }
  return ": ";
}

std::string itemSeparator(std::string_view text, const std::vector<span>& items) {
  if (items.size() < 2) return ",";
  const std::string_view between = text.substr(items[0].end, items[1].start - items[0].end);
  if (TrimSpace(between) == "," && between.back() == ' ') return ", ";
  return ",";
}

std::string insertItem(std::string_view text, const jsonNode& container,
                       const std::vector<span>& items, std::string_view item,
                       const std::string& unit, const std::string& eol) {
  const int d = container.depth;
  auto indent = [&](int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += unit;
    return out;
  };
  std::string out;
  out.reserve(text.size() + item.size() + 16);
  if (!items.empty()) {
    const int64_t last = items.back().end;
    out.append(text.substr(0, last));
    if (isCompact(text, container, items)) {
      out += itemSeparator(text, items);
    } else {
      out += ',';
      out += eol;
      out += indent(d + 1);
    }
    out.append(item);
    out.append(text.substr(last));
    return out;
  }
  const int64_t open = container.start;
  const int64_t close = container.end - 1;
  const std::string_view inside = text.substr(open + 1, close - open - 1);
  out.append(text.substr(0, open + 1));
  out += eol;
  out += indent(d + 1);
  out.append(item);
  if (!TrimSpace(inside).empty()) {
    out.append(text.substr(open + 1));
    return out;
  }
  out += eol;
  out += indent(d);
  out.append(text.substr(close));
  return out;
}

std::string removeItem(std::string_view text, const jsonNode& container,
                       const std::vector<span>& items, size_t i) {
  int64_t cut_start = 0;
  int64_t cut_end = 0;
  if (i >= 1) {
    cut_start = items[i - 1].end;
    cut_end = items[i].end;
  } else if (items.size() > 1) {
    cut_start = items[0].start;
    cut_end = items[1].start;
  } else {
    const int64_t close = container.end - 1;
    cut_start = container.start + 1;
    cut_end = items[0].end;
    // Past white space and comments after the item: a trailing comma goes too.
    int64_t p = cut_end;
    while (p < close) {
      const char c = text[p];
      if (IsSpace(c)) {
        ++p;
      } else if (c == '/' && p + 1 < close && text[p + 1] == '/') {
        const size_t nl = text.find('\n', p + 2);
        p = nl == std::string_view::npos ? close : static_cast<int64_t>(nl);
      } else if (c == '/' && p + 1 < close && text[p + 1] == '*') {
        const size_t end = text.find("*/", p + 2);
        p = end == std::string_view::npos ? close : static_cast<int64_t>(end) + 2;
      } else {
        break;
      }
    }
    if (p < close && text[p] == ',') cut_end = p + 1;
    if (TrimSpace(text.substr(cut_end, close - cut_end)).empty()) cut_end = close;
  }
  std::string out;
  out.reserve(text.size());
  out.append(text.substr(0, cut_start));
  out.append(text.substr(cut_end));
  return out;
}

}  // namespace detail

namespace {

using detail::jsonKind;
using detail::jsonMember;
using detail::jsonNode;

// The chain of objects along the path, starting at the root.
Result<std::vector<const jsonNode*>> lookupObject(const jsonNode& root,
                                                  const std::vector<std::string>& path) {
  std::vector<const jsonNode*> chain{&root};
  for (const std::string& key : path) {
    const jsonNode* current = chain.back();
    const jsonMember* found = nullptr;
    int count = 0;
    for (const jsonMember& m : current->members) {
      if (m.key != key) continue;
      if (++count == 1) found = &m;
    }
    if (count > 1) return Repeated(key);
    if (found == nullptr) break;
    if (found->value.kind != jsonKind::kObject) {
      return PathError(textquote::Quote(key) + " is not a JSON object");
    }
    chain.push_back(&found->value);
  }
  return chain;
}

int CountKey(const jsonNode& object, std::string_view key) {
  int n = 0;
  for (const jsonMember& m : object.members) n += m.key == key ? 1 : 0;
  return n;
}

const jsonMember* FirstMember(const jsonNode& object, std::string_view key) {
  for (const jsonMember& m : object.members) {
    if (m.key == key) return &m;
  }
  return nullptr;
}

size_t MemberIndex(const jsonNode& object, const jsonMember* member) {
  return static_cast<size_t>(member - object.members.data());
}

// {key: value} wrapped in one single-field object per path key, innermost
// first.
Value Nest(const std::vector<std::string>& keys, size_t from, std::string_view key,
           const Value& value) {
  Value v = Ordered({Field{std::string(key), value}});
  for (size_t i = keys.size(); i > from; --i) v = Ordered({Field{keys[i - 1], std::move(v)}});
  return v;
}

void SortKeys(json::Value& v) {
  if (v.is_array()) {
    for (json::Value& item : v.mutable_items()) SortKeys(item);
  } else if (v.is_object()) {
    auto& members = v.mutable_members();
    for (json::Member& m : members) SortKeys(m.value);
    std::stable_sort(members.begin(), members.end(),
                     [](const json::Member& a, const json::Member& b) { return a.key < b.key; });
  }
}

Result<json::Value> DecodeStandard(const std::string& standard) {
  auto v = json::Parse(standard);
  if (!v) return v.error();
  SortKeys(*v);
  return std::move(*v);
}

std::string renderDocument(const Value& value, const detail::jsonStyle& style) {
  return detail::renderJSON(value, style.unit, style.eol, 0, false, ": ") + style.eol;
}

}  // namespace

Result<json::Value> Decode(std::string_view text) {
  auto doc = detail::parseJSONC(text);
  if (!doc) return doc.error();
  if (doc->empty) return json::Value::Object();
  if (doc->root.kind != jsonKind::kObject) return errors::New(std::string(kNotObject));
  std::string standard;
  standard.reserve(text.size());
  detail::writeStandardJSON(text, doc->root, standard);
  return DecodeStandard(standard);
}

json::Value Normalize(const Value& value) {
  auto v = DecodeStandard(detail::renderJSON(value, "", "", 0, true, ":"));
  if (!v) return json::Value();
  return std::move(*v);
}

std::string Quote(std::string_view s) {
  std::string escaped;
  json::AppendQuoted(escaped, s);
  // Undo the HTML escapes of the shared writer, leaving every other escape.
  std::string out;
  out.reserve(escaped.size());
  for (size_t i = 0; i < escaped.size(); ++i) {
    const char c = escaped[i];
    if (c != '\\' || i + 1 >= escaped.size()) {
      out += c;
      continue;
    }
    if (i + 5 < escaped.size() && escaped.compare(i, 4, "\\u00") == 0) {
      const std::string_view code(escaped.data() + i + 4, 2);
      if (code == "3c" || code == "3e" || code == "26") {
        out += code == "3c" ? '<' : code == "3e" ? '>' : '&';
        i += 5;
        continue;
      }
    }
    out += c;
    out += escaped[i + 1];
    ++i;
  }
  return out;
}

std::string NewDocument(const std::vector<Field>& fields, std::string_view text) {
  const detail::jsonStyle style = detail::detectJSONStyle(text);
  return renderDocument(Ordered(fields), style);
}

Status CheckPath(std::string_view text, const std::vector<std::string>& path,
                 std::string_view key) {
  auto doc = detail::parseJSONC(text);
  if (!doc) return doc.error();
  if (doc->empty) return {};
  auto chain = lookupObject(doc->root, path);
  if (!chain) return chain.error();
  if (chain->size() == path.size() + 1 && CountKey(*chain->back(), key) > 1) return Repeated(key);
  return {};
}

Result<Inserted> InsertMember(std::string_view text, const std::vector<std::string>& path,
                              std::string_view key, const Value& value) {
  auto doc = detail::parseJSONC(text);
  if (!doc) return doc.error();
  const detail::jsonStyle style = detail::detectJSONStyle(text);
  if (doc->empty) {
    return Inserted{renderDocument(Nest(path, 0, key, value), style),
                    static_cast<int>(path.size())};
  }
  if (doc->root.kind != jsonKind::kObject) return PathError(std::string(kNotObject));
  auto chain = lookupObject(doc->root, path);
  if (!chain) return chain.error();
  const jsonNode& object = *chain->back();
  const size_t have = chain->size() - 1;
  std::string member_key;
  Value member_value;
  if (have == path.size()) {
    if (CountKey(object, key) > 0) return PathError(textquote::Quote(key) + " already exists");
    member_key = std::string(key);
    member_value = value;
  } else {
    member_key = path[have];
    member_value = have + 1 == path.size() ? Ordered({Field{std::string(key), value}})
                                           : Nest(path, have + 1, key, value);
  }
  const std::vector<detail::span> spans = detail::memberSpans(object);
  const std::string sep = detail::keySeparator(text, object);
  const bool compact = detail::isCompact(text, object, spans);
  const std::string item =
      Quote(member_key) + sep +
      detail::renderJSON(member_value, style.unit, style.eol, object.depth + 1, compact, sep);
  return Inserted{detail::insertItem(text, object, spans, item, style.unit, style.eol),
                  static_cast<int>(path.size() - have)};
}

Result<std::string> SetMember(std::string_view text, const std::vector<std::string>& path,
                              std::string_view key, const Value& value) {
  auto doc = detail::parseJSONC(text);
  if (!doc) return doc.error();
  if (!doc->empty && doc->root.kind == jsonKind::kObject) {
    auto chain = lookupObject(doc->root, path);
    if (!chain) return chain.error();
    if (chain->size() == path.size() + 1) {
      const jsonNode& object = *chain->back();
      const int count = CountKey(object, key);
      if (count > 1) return Repeated(key);
      if (count == 1) {
        const jsonMember* m = FirstMember(object, key);
        const detail::jsonStyle style = detail::detectJSONStyle(text);
        const std::vector<detail::span> spans = detail::memberSpans(object);
        const std::string rendered = detail::renderJSON(
            value, style.unit, style.eol, m->value.depth, detail::isCompact(text, object, spans),
            detail::keySeparator(text, object));
        std::string out;
        out.reserve(text.size() + rendered.size());
        out.append(text.substr(0, m->value.start));
        out += rendered;
        out.append(text.substr(m->value.end));
        return out;
      }
    }
  }
  auto inserted = InsertMember(text, path, key, value);
  if (!inserted) return inserted.error();
  return std::move(inserted->text);
}

std::optional<std::string> RawMember(std::string_view text, const std::vector<std::string>& path,
                                     std::string_view key) {
  auto doc = detail::parseJSONC(text);
  if (!doc || doc->empty || doc->root.kind != jsonKind::kObject) return std::nullopt;
  auto chain = lookupObject(doc->root, path);
  if (!chain || chain->size() != path.size() + 1) return std::nullopt;
  const jsonMember* m = FirstMember(*chain->back(), key);
  if (m == nullptr) return std::nullopt;
  std::string out;
  detail::writeStandardJSON(text, m->value, out);
  return out;
}

Result<std::string> RemoveMember(std::string_view text, const std::vector<std::string>& path,
                                 std::string_view key, int prune) {
  auto doc = detail::parseJSONC(text);
  if (!doc) return doc.error();
  if (doc->empty || doc->root.kind != jsonKind::kObject) return std::string(text);
  auto chain = lookupObject(doc->root, path);
  if (!chain) return chain.error();
  if (chain->size() != path.size() + 1) return std::string(text);
  const int count = CountKey(*chain->back(), key);
  if (count == 0) return std::string(text);
  if (count > 1) return Repeated(key);
  size_t level = chain->size() - 1;
  const jsonMember* member = FirstMember(*(*chain)[level], key);
  int climbed = 0;
  while ((*chain)[level]->members.size() == 1 && level > 0 && climbed < prune) {
    member = FirstMember(*(*chain)[level - 1], path[level - 1]);
    --level;
    ++climbed;
  }
  const jsonNode& object = *(*chain)[level];
  return detail::removeItem(text, object, detail::memberSpans(object), MemberIndex(object, member));
}

Result<Appended> AppendElement(std::string_view text, const std::vector<std::string>& path,
                               std::string_view key, const Value& value) {
  auto doc = detail::parseJSONC(text);
  if (!doc) return doc.error();
  auto create = [&]() -> Result<Appended> {
    auto inserted = InsertMember(text, path, key, List({value}));
    if (!inserted) return inserted.error();
    return Appended{std::move(inserted->text), true};
  };
  if (doc->empty) return create();
  if (doc->root.kind != jsonKind::kObject) return create();
  auto chain = lookupObject(doc->root, path);
  if (!chain) return chain.error();
  if (chain->size() != path.size() + 1) return create();
  const jsonNode& object = *chain->back();
  const int count = CountKey(object, key);
  if (count == 0) return create();
  if (count > 1) return Repeated(key);
  const jsonMember* m = FirstMember(object, key);
  if (m->value.kind != jsonKind::kArray) {
    return PathError(textquote::Quote(key) + " is not a JSON array");
  }
  const jsonNode& array = m->value;
  const detail::jsonStyle style = detail::detectJSONStyle(text);
  const std::vector<detail::span> spans = detail::elemSpans(array);
  const std::string item =
      detail::renderJSON(value, style.unit, style.eol, array.depth + 1,
                         detail::isCompact(text, array, spans), detail::keySeparator(text, object));
  return Appended{detail::insertItem(text, array, spans, item, style.unit, style.eol), false};
}

Result<std::string> RemoveElements(std::string_view text, const std::vector<std::string>& path,
                                   std::string_view key,
                                   const std::function<bool(const json::Value&)>& match,
                                   bool drop_empty) {
  std::string current(text);
  while (true) {
    auto doc = detail::parseJSONC(current);
    if (!doc) return doc.error();
    if (doc->empty) return current;
    auto chain = lookupObject(doc->root, path);
    if (!chain) return chain.error();
    if (chain->size() != path.size() + 1) return current;
    const jsonNode& object = *chain->back();
    const jsonMember* m = FirstMember(object, key);
    if (m == nullptr || m->value.kind != jsonKind::kArray) return current;
    const jsonNode& array = m->value;
    size_t hit = array.elems.size();
    std::string standard;
    for (size_t i = 0; i < array.elems.size(); ++i) {
      standard.clear();
      detail::writeStandardJSON(current, array.elems[i], standard);
      auto v = DecodeStandard(standard);
      if (v && match(*v)) {
        hit = i;
        break;
      }
    }
    if (hit == array.elems.size()) return current;
    if (drop_empty && array.elems.size() == 1) {
      return detail::removeItem(current, object, detail::memberSpans(object),
                                MemberIndex(object, m));
    }
    current = detail::removeItem(current, array, detail::elemSpans(array), hit);
  }
}

}  // namespace wispen::jsonc
