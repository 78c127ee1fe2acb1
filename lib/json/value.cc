#include "lib/json/value.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstring>
#include <unordered_map>

#include "lib/json/json_detail.h"
#include "lib/json/salvage.h"
#include "lib/json/writer.h"

namespace wispen::json {

std::string_view KindName(Kind kind) {
  switch (kind) {
    case Kind::kNull:
      return "null";
    case Kind::kBool:
      return "bool";
    case Kind::kNumber:
      return "number";
    case Kind::kString:
      return "string";
    case Kind::kArray:
      return "array";
    case Kind::kObject:
      return "object";
  }
  return "unknown";
}

namespace {
const std::string kEmptyText;
const std::vector<Value> kNoItems;
const std::vector<Member> kNoMembers;
}  // namespace

Value::Value(const Value& other) = default;
Value& Value::operator=(const Value& other) = default;
Value::~Value() = default;

const std::string& Value::text() const {
  const auto* t = std::get_if<std::string>(&payload_);
  return t ? *t : kEmptyText;
}

std::string* Value::mutable_text() { return std::get_if<std::string>(&payload_); }

const std::vector<Value>& Value::items() const {
  const auto* v = std::get_if<std::vector<Value>>(&payload_);
  return v && kind_ == Kind::kArray ? *v : kNoItems;
}

const std::vector<Member>& Value::members() const {
  const auto* v = std::get_if<std::vector<Member>>(&payload_);
  return v ? *v : kNoMembers;
}

const std::string& Value::raw() const { return raw_ ? *raw_ : kEmptyText; }

void Value::set_raw(std::string raw) { raw_ = std::make_shared<const std::string>(std::move(raw)); }

Value Value::Bool(bool b) {
  Value v;
  v.kind_ = Kind::kBool;
  v.bool_ = b;
  return v;
}

Value Value::String(std::string text) {
  Value v;
  v.kind_ = Kind::kString;
  v.payload_ = std::move(text);
  return v;
}

Value Value::Number(std::string digits) {
  Value v;
  v.kind_ = Kind::kNumber;
  v.payload_ = std::move(digits);
  return v;
}

Value Value::Int(int64_t n) { return Number(std::to_string(n)); }
Value Value::Uint(uint64_t n) { return Number(std::to_string(n)); }

Value Value::Double(double d) {
  if (!std::isfinite(d)) return Value();
  return Number(FormatDouble(d));
}

Value Value::Array() { return Array(std::vector<Value>()); }

Value Value::Object() { return Object(std::vector<Member>()); }

Value Value::Array(std::vector<Value> items) {
  Value v;
  v.kind_ = Kind::kArray;
  v.payload_ = std::move(items);
  return v;
}

Value Value::Object(std::vector<Member> members) {
  Value v;
  v.kind_ = Kind::kObject;
  v.payload_ = std::move(members);
  return v;
}

namespace {

bool IsIntegerText(std::string_view t) {
  return t.find_first_of(".eE") == std::string_view::npos && !t.empty();
}

}  // namespace

std::optional<int64_t> Value::AsInt64() const {
  const std::string& t = text();
  if (kind_ != Kind::kNumber || !IsIntegerText(t)) return std::nullopt;
  int64_t n = 0;
  auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), n);
  if (ec != std::errc() || end != t.data() + t.size()) return std::nullopt;
  return n;
}

std::optional<uint64_t> Value::AsUint64() const {
  const std::string& t = text();
  if (kind_ != Kind::kNumber || !IsIntegerText(t) || t[0] == '-') return std::nullopt;
  uint64_t n = 0;
  auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), n);
  if (ec != std::errc() || end != t.data() + t.size()) return std::nullopt;
  return n;
}

std::optional<double> Value::AsDouble() const {
  const std::string& t = text();
  if (kind_ != Kind::kNumber || t.empty()) return std::nullopt;
  double d = 0;
  auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), d);
  if (ec != std::errc() || end != t.data() + t.size()) return std::nullopt;
  return d;
}

std::vector<Value>& Value::mutable_items() {
  if (kind_ != Kind::kArray) {
    kind_ = Kind::kArray;
    payload_ = std::vector<Value>();
  }
  return std::get<std::vector<Value>>(payload_);
}

void Value::Append(Value v) { mutable_items().push_back(std::move(v)); }

std::vector<Member>& Value::mutable_members() {
  if (kind_ != Kind::kObject) {
    kind_ = Kind::kObject;
    payload_ = std::vector<Member>();
  }
  return std::get<std::vector<Member>>(payload_);
}

const Value* Value::Find(std::string_view key) const {
  for (const Member& m : members()) {
    if (m.key == key) return &m.value;
  }
  return nullptr;
}

Value* Value::Find(std::string_view key) {
  if (kind_ != Kind::kObject) return nullptr;
  for (Member& m : std::get<std::vector<Member>>(payload_)) {
    if (m.key == key) return &m.value;
  }
  return nullptr;
}

void Value::Set(std::string key, Value v) {
  if (Value* existing = Find(key)) {
    *existing = std::move(v);
    return;
  }
  mutable_members().push_back(Member{std::move(key), std::move(v)});
}

bool Value::Erase(std::string_view key) {
  if (kind_ != Kind::kObject) return false;
  auto& members = std::get<std::vector<Member>>(payload_);
  for (auto it = members.begin(); it != members.end(); ++it) {
    if (it->key == key) {
      members.erase(it);
      return true;
    }
  }
  return false;
}

size_t Value::size() const {
  if (kind_ == Kind::kArray) return items().size();
  if (kind_ == Kind::kObject) return members().size();
  return 0;
}

bool operator==(const Value& a, const Value& b) {
  if (a.kind_ != b.kind_) return false;
  switch (a.kind_) {
    case Kind::kNull:
      return true;
    case Kind::kBool:
      return a.bool_ == b.bool_;
    case Kind::kNumber:
    case Kind::kString:
      return a.text() == b.text();
    case Kind::kArray:
      return a.items() == b.items();
    case Kind::kObject:
      return a.members() == b.members();
  }
  return false;
}

namespace detail {

// Lets the reader build values in place instead of moving them into place.
struct ValueAccess {
  static std::string& StartString(Value& v, Kind kind) {
    v.kind_ = kind;
    v.raw_.reset();
    return v.payload_.emplace<std::string>();
  }
  static void SetItems(Value& v, std::vector<Value>::iterator first,
                       std::vector<Value>::iterator last) {
    v.kind_ = Kind::kArray;
    v.raw_.reset();
    v.payload_.emplace<std::vector<Value>>(std::make_move_iterator(first),
                                           std::make_move_iterator(last));
  }
  static void SetMembers(Value& v, std::vector<Member>::iterator first,
                         std::vector<Member>::iterator last) {
    v.kind_ = Kind::kObject;
    v.raw_.reset();
    v.payload_.emplace<std::vector<Member>>(std::make_move_iterator(first),
                                            std::make_move_iterator(last));
  }
};

}  // namespace detail

namespace {

using detail::ValueAccess;

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

std::string DescribeByte(char c) {
  auto u = static_cast<unsigned char>(c);
  if (u == '\'') return "'\\''";
  if (u >= 0x20 && u < 0x7F) return fmt::format("'{}'", c);
  return fmt::format("'\\x{:02x}'", u);
}

void AppendUtf8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// Bytes that end a plain run inside a string: quote, backslash, controls and
// every non-ASCII byte (checked as UTF-8 separately).
constexpr auto kStringSpecial = [] {
  std::array<bool, 256> t{};
  for (int c = 0; c < 256; ++c) t[c] = c == '"' || c == '\\' || c < 0x20 || c >= 0x80;
  return t;
}();

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Recursive-descent reader over one buffer. Failures are recorded in `err`
// and reported by the functions returning false.
class Parser {
 public:
  Parser(std::string_view s, size_t pos, const ParseOptions& options,
         const SalvageOptions* salvage = nullptr)
      : s_(s), pos_(pos), options_(options), salvage_(salvage) {}

  size_t pos() const { return pos_; }
  void SkipSpace() {
    while (pos_ < s_.size() && IsSpace(s_[pos_])) ++pos_;
  }
  Error TakeError() { return std::move(*err_); }
  // True when keep_partial ended the value early; TakeError tells why.
  bool stopped() const { return stopped_; }

  bool ParseValue(Value& out, int depth) {
    SkipSpace();
    if (pos_ >= s_.size()) return Fail(ErrEndOfInput);
    const size_t start = pos_;
    bool ok = false;
    char c = s_[pos_];
    switch (c) {
      case '{':
        ok = ParseObject(out, depth + 1);
        break;
      case '[':
        ok = ParseArray(out, depth + 1);
        break;
      case '"': {
        std::string& text = ValueAccess::StartString(out, Kind::kString);
        ok = ParseString(text);
        // A string cut short keeps what was read of it.
        if (!ok) ok = Salvage();
        CapString(text);
        break;
      }
      case 't':
        ok = Literal("true");
        if (ok) out = Value::Bool(true);
        break;
      case 'f':
        ok = Literal("false");
        if (ok) out = Value::Bool(false);
        break;
      case 'n':
        ok = Literal("null");
        if (ok) out = Value();
        break;
      default:
        if (c == '-' || (c >= '0' && c <= '9')) {
          ok = ParseNumber(out);
        } else {
          return Syntax(
              fmt::format("invalid character {} looking for beginning of value", DescribeByte(c)));
        }
    }
    if (ok && options_.keep_raw) out.set_raw(std::string(s_.substr(start, pos_ - start)));
    return ok;
  }

 private:
  bool Fail(const errors::Sentinel& what) {
    err_ = Error(what);
    return false;
  }
  bool Syntax(std::string message) {
    err_ = Error::FromErrno(0, fmt::format("{} at offset {}", message, pos_), &ErrSyntax);
    return false;
  }
  bool EndOrSyntax(std::string_view looking_for) {
    if (pos_ >= s_.size()) return Fail(ErrEndOfInput);
    return Syntax(fmt::format("invalid character {} {}", DescribeByte(s_[pos_]), looking_for));
  }

  // After a failure (the error recorded): with keep_partial, the value ends
  // here and every enclosing one with it; true when it does.
  bool Salvage() {
    if (salvage_ == nullptr || !salvage_->keep_partial) return false;
    stopped_ = true;
    return true;
  }

  // Cuts a string longer than max_string_bytes back to a whole character
  // and marks the cut.
  void CapString(std::string& text) const {
    if (salvage_ == nullptr) return;
    const size_t max = salvage_->max_string_bytes;
    if (max == 0 || text.size() <= max) return;
    size_t cut = max;
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
    text.resize(cut);
    text.append(salvage_->too_long_text);
    text.shrink_to_fit();
  }

  // A container deeper than max_depth (at its opening bracket): an error, or
  // with too_deep_text skipped to its closing bracket and read as that text.
  // Only the nesting is followed (strings skipped whole), so the skip takes
  // no stack and no memory.
  bool TooDeep(Value& out) {
    if (salvage_ == nullptr || salvage_->too_deep_text.empty()) {
      return Syntax("exceeded max depth");
    }
    out = Value::String(std::string(salvage_->too_deep_text));
    int open = 0;
    while (pos_ < s_.size()) {
      const char c = s_[pos_++];
      if (c == '"') {
        while (pos_ < s_.size() && s_[pos_] != '"') pos_ += s_[pos_] == '\\' ? 2 : 1;
        if (pos_ >= s_.size()) break;
        ++pos_;
      } else if (c == '[' || c == '{') {
        ++open;
      } else if ((c == ']' || c == '}') && --open == 0) {
        return true;
      }
    }
    pos_ = s_.size();
    Fail(ErrEndOfInput);
    return Salvage();
  }

  bool Literal(std::string_view word) {
    for (char w : word) {
      if (pos_ >= s_.size()) return Fail(ErrEndOfInput);
      if (s_[pos_] != w) {
        return Syntax(
            fmt::format("invalid character {} in literal {}", DescribeByte(s_[pos_]), word));
      }
      ++pos_;
    }
    return true;
  }

  bool Digits() {
    if (pos_ >= s_.size()) return Fail(ErrEndOfInput);
    if (s_[pos_] < '0' || s_[pos_] > '9') return EndOrSyntax("in numeric literal");
    while (pos_ < s_.size() && s_[pos_] >= '0' && s_[pos_] <= '9') ++pos_;
    return true;
  }

  bool ParseNumber(Value& out) {
    const size_t start = pos_;
    if (s_[pos_] == '-') ++pos_;
    if (pos_ >= s_.size()) return Fail(ErrEndOfInput);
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
    ValueAccess::StartString(out, Kind::kNumber).assign(s_.data() + start, pos_ - start);
    return true;
  }

  bool Hex4(uint32_t& cp) {
    if (pos_ + 4 > s_.size()) {
      // Report what is there: a bad digit before the end is a syntax error.
      for (size_t k = pos_; k < s_.size(); ++k) {
        if (HexDigit(s_[k]) < 0) {
          pos_ = k;
          return Syntax(fmt::format("invalid character {} in \\u hexadecimal character escape",
                                    DescribeByte(s_[k])));
        }
      }
      return Fail(ErrEndOfInput);
    }
    cp = 0;
    for (int k = 0; k < 4; ++k) {
      int d = HexDigit(s_[pos_]);
      if (d < 0) {
        return Syntax(fmt::format("invalid character {} in \\u hexadecimal character escape",
                                  DescribeByte(s_[pos_])));
      }
      cp = cp * 16 + static_cast<uint32_t>(d);
      ++pos_;
    }
    return true;
  }

  bool ParseString(std::string& out) {
    ++pos_;  // opening quote
    // Bytes are copied in runs; a run ends only where the text must change
    // (an escape, an invalid UTF-8 byte) or at the closing quote.
    size_t run = pos_;
    bool sized = false;
    for (;;) {
      pos_ = detail::SkipQuietBlocks<'"', '\\'>(s_, pos_);
      while (pos_ < s_.size() && !kStringSpecial[static_cast<unsigned char>(s_[pos_])]) ++pos_;
      if (pos_ >= s_.size()) {
        if (salvage_ != nullptr && salvage_->keep_partial) out.append(s_.data() + run, pos_ - run);
        return Fail(ErrEndOfInput);
      }
      auto u = static_cast<unsigned char>(s_[pos_]);
      if (u >= 0x80) {
        size_t len = detail::Utf8SequenceLength(s_, pos_);
        if (len != 0) {
          pos_ += len;
          continue;
        }
        out.append(s_.data() + run, pos_ - run);
        out += detail::kReplacementUtf8;
        run = ++pos_;
        continue;
      }
      out.append(s_.data() + run, pos_ - run);
      if (u == '"') {
        ++pos_;
        return true;
      }
      if (u < 0x20) {
        return Syntax(
            fmt::format("invalid character {} in string literal", DescribeByte(s_[pos_])));
      }
      // Backslash escape. At the first one the text gets room for the
      // bytes up to the next quote, which what they decode to seldom
      // passes: a long text with escapes (an edit's old and new text) is
      // not grown step by step, each step a copy into a buffer twice as big.
      if (!sized) {
        sized = true;
        const char* from = s_.data() + pos_;
        if (const void* quote = std::memchr(from, '"', s_.size() - pos_); quote != nullptr) {
          out.reserve(out.size() + static_cast<size_t>(static_cast<const char*>(quote) - from));
        }
      }
      ++pos_;
      if (pos_ >= s_.size()) return Fail(ErrEndOfInput);
      char e = s_[pos_++];
      switch (e) {
        case '"':
          out += '"';
          break;
        case '\\':
          out += '\\';
          break;
        case '/':
          out += '/';
          break;
        case 'b':
          out += '\b';
          break;
        case 'f':
          out += '\f';
          break;
        case 'n':
          out += '\n';
          break;
        case 'r':
          out += '\r';
          break;
        case 't':
          out += '\t';
          break;
        case 'u': {
          uint32_t cp = 0;
          if (!Hex4(cp)) return false;
          if (cp >= 0xD800 && cp < 0xDC00) {
            // A high surrogate must be followed by an escaped low one;
            // otherwise it stands alone and reads as U+FFFD.
            if (pos_ + 6 <= s_.size() && s_[pos_] == '\\' && s_[pos_ + 1] == 'u') {
              size_t save = pos_;
              pos_ += 2;
              uint32_t lo = 0;
              if (!Hex4(lo)) return false;
              if (lo >= 0xDC00 && lo < 0xE000) {
                AppendUtf8(out, 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00));
                break;
              }
              pos_ = save;
            }
            out += detail::kReplacementUtf8;
          } else if (cp >= 0xDC00 && cp < 0xE000) {
            out += detail::kReplacementUtf8;
          } else {
            AppendUtf8(out, cp);
          }
          break;
        }
        default:
          --pos_;
          return Syntax(fmt::format("invalid character {} in string escape code", DescribeByte(e)));
      }
      run = pos_;
    }
  }

  bool ParseArray(Value& out, int depth) {
    if (depth > options_.max_depth) return TooDeep(out);
    ++pos_;
    SkipSpace();
    if (pos_ < s_.size() && s_[pos_] == ']') {
      ++pos_;
      out = Value::Array();
      return true;
    }
    // Elements collect on a scratch stack shared by every level, so each
    // array is allocated once at its final size.
    const size_t base = item_stack_.size();
    auto unwind = [&] {
      item_stack_.erase(item_stack_.begin() + static_cast<std::ptrdiff_t>(base), item_stack_.end());
      return false;
    };
    // After a failure: the error stands, or (keep_partial) the array ends.
    for (;;) {
      // Parsed in its slot: deeper levels only push above it and pop back,
      // and the slot is found again by index after they may have grown
      // the stack.
      const size_t slot = item_stack_.size();
      item_stack_.emplace_back();
      Value item;
      if (!ParseValue(item, depth)) {
        item_stack_.pop_back();
        if (!Salvage()) return unwind();
        break;
      }
      item_stack_[slot] = std::move(item);
      if (stopped_) break;
      SkipSpace();
      if (pos_ >= s_.size()) {
        Fail(ErrEndOfInput);
        if (!Salvage()) return unwind();
        break;
      }
      if (s_[pos_] == ',') {
        ++pos_;
        continue;
      }
      if (s_[pos_] == ']') {
        ++pos_;
        break;
      }
      EndOrSyntax("after array element");
      if (!Salvage()) return unwind();
      break;
    }
    auto first = item_stack_.begin() + static_cast<std::ptrdiff_t>(base);
    ValueAccess::SetItems(out, first, item_stack_.end());
    item_stack_.erase(first, item_stack_.end());
    return true;
  }

  bool ParseObject(Value& out, int depth) {
    if (depth > options_.max_depth) return TooDeep(out);
    ++pos_;
    SkipSpace();
    if (pos_ < s_.size() && s_[pos_] == '}') {
      ++pos_;
      out = Value::Object();
      return true;
    }
    const size_t base = member_stack_.size();
    // Large objects index their keys so that repeated keys stay cheap.
    std::optional<std::unordered_map<std::string, size_t>> index;
    auto unwind = [&] {
      member_stack_.erase(member_stack_.begin() + static_cast<std::ptrdiff_t>(base),
                          member_stack_.end());
      return false;
    };
    // After a failure: the error stands, or (keep_partial) the object ends
    // without the member being read.
    for (;;) {
      SkipSpace();
      if (pos_ >= s_.size()) {
        Fail(ErrEndOfInput);
        if (!Salvage()) return unwind();
        break;
      }
      if (s_[pos_] != '"') {
        EndOrSyntax("looking for beginning of object key string");
        if (!Salvage()) return unwind();
        break;
      }
      const size_t slot = member_stack_.size();
      member_stack_.emplace_back();
      bool read = ParseString(member_stack_[slot].key);
      if (read) {
        CapString(member_stack_[slot].key);
        SkipSpace();
        if (pos_ >= s_.size()) {
          read = Fail(ErrEndOfInput);
        } else if (s_[pos_] != ':') {
          read = EndOrSyntax("after object key");
        }
      }
      Value value;
      if (read) {
        ++pos_;
        read = ParseValue(value, depth);
      }
      if (!read) {
        member_stack_.pop_back();
        if (!Salvage()) return unwind();
        break;
      }
      Insert(base, slot, index, std::move(value));
      if (stopped_) break;
      SkipSpace();
      if (pos_ >= s_.size()) {
        Fail(ErrEndOfInput);
        if (!Salvage()) return unwind();
        break;
      }
      if (s_[pos_] == ',') {
        ++pos_;
        continue;
      }
      if (s_[pos_] == '}') {
        ++pos_;
        break;
      }
      EndOrSyntax("after object key:value pair");
      if (!Salvage()) return unwind();
      break;
    }
    auto first = member_stack_.begin() + static_cast<std::ptrdiff_t>(base);
    ValueAccess::SetMembers(out, first, member_stack_.end());
    member_stack_.erase(first, member_stack_.end());
    return true;
  }

  // Completes the member at `slot` (its key already read) of the object
  // whose members start at `base`. A repeated key keeps its first position
  // and takes the new value; the slot is then dropped.
  void Insert(size_t base, size_t slot,
              std::optional<std::unordered_map<std::string, size_t>>& index, Value value) {
    if (options_.keep_duplicate_keys) {
      member_stack_[slot].value = std::move(value);
      return;
    }
    constexpr size_t kLinear = 32;
    const std::string& key = member_stack_[slot].key;
    size_t earlier = slot;
    if (slot - base < kLinear) {
      for (size_t i = base; i < slot; ++i) {
        if (member_stack_[i].key == key) {
          earlier = i;
          break;
        }
      }
    } else {
      if (!index) {
        index.emplace();
        for (size_t i = base; i < slot; ++i) index->emplace(member_stack_[i].key, i);
      }
      auto [it, fresh] = index->emplace(key, slot);
      if (!fresh) earlier = it->second;
    }
    member_stack_[earlier].value = std::move(value);
    if (earlier != slot) member_stack_.pop_back();
  }

  std::string_view s_;
  size_t pos_;
  const ParseOptions& options_;
  const SalvageOptions* salvage_;
  std::optional<Error> err_;
  bool stopped_ = false;
  // Scratch stacks reused by every parse on this thread, so that a stream
  // of lines does not grow them again for each line.
  static thread_local std::vector<Value> item_stack_;
  static thread_local std::vector<Member> member_stack_;
};

thread_local std::vector<Value> Parser::item_stack_;
thread_local std::vector<Member> Parser::member_stack_;

}  // namespace

Result<Value> Parse(std::string_view text, const ParseOptions& options) {
  Parser p(text, 0, options);
  Value v;
  if (!p.ParseValue(v, 0)) return p.TakeError();
  p.SkipSpace();
  if (p.pos() != text.size()) return ErrTrailingData;
  return v;
}

TextPosition PositionOf(std::string_view text, size_t offset) {
  TextPosition at;
  offset = std::min(offset, text.size());
  for (size_t i = 0; i < offset; ++i) {
    if (text[i] == '\n') {
      ++at.line;
      at.column = 1;
    } else {
      ++at.column;
    }
  }
  return at;
}

std::optional<TextPosition> FailurePosition(std::string_view text, const ParseOptions& options) {
  Parser p(text, 0, options);
  Value v;
  if (!p.ParseValue(v, 0)) return PositionOf(text, p.pos());
  p.SkipSpace();
  if (p.pos() != text.size()) return PositionOf(text, p.pos());
  return std::nullopt;
}

Result<std::optional<std::string>> MemberRaw(std::string_view text, std::string_view key) {
  ParseOptions options;
  options.keep_raw = true;
  auto v = Parse(text, options);
  if (!v) return v.error();
  if (!v->is_object()) {
    return Error::FromErrno(
        0, fmt::format("cannot read member {} of a JSON {}", key, KindName(v->kind())), &ErrType);
  }
  const Value* m = v->Find(key);
  if (m == nullptr) return std::optional<std::string>();
  return std::optional<std::string>(m->raw());
}

Reader::Reader(std::string_view input, ParseOptions options) : input_(input), options_(options) {}

bool Reader::More() {
  while (pos_ < input_.size() && IsSpace(input_[pos_])) ++pos_;
  return pos_ < input_.size();
}

Result<Value> Reader::Next() {
  if (!More()) return ErrEndOfInput;
  Parser p(input_, pos_, options_);
  Value v;
  if (!p.ParseValue(v, 0)) return p.TakeError();
  pos_ = p.pos();
  return v;
}

Result<Salvaged> ParseSalvaging(std::string_view text, const SalvageOptions& options) {
  ParseOptions parse;
  parse.max_depth = options.max_depth;
  Parser p(text, 0, parse, &options);
  Salvaged out;
  if (!p.ParseValue(out.value, 0)) return p.TakeError();
  if (p.stopped()) out.stopped = p.TakeError();
  return out;
}

bool ValidUtf8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    size_t len = detail::Utf8SequenceLength(s, i);
    if (len == 0) return false;
    i += len;
  }
  return true;
}

}  // namespace wispen::json
