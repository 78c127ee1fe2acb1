#include "lib/json/writer.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstring>

#include "lib/json/append.h"
#include "lib/json/json_detail.h"

namespace wispen::json {

namespace {

constexpr char kHex[] = "0123456789abcdef";

// Bytes below 0x80 that need an escape: controls, quote, backslash and the
// three HTML-sensitive characters.
constexpr bool NeedsEscape(unsigned char u) {
  return u < 0x20 || u == '"' || u == '\\' || u == '<' || u == '>' || u == '&';
}

// Bytes copied as they are: ASCII that needs no escape.
constexpr std::array<bool, 256> kPlain = [] {
  std::array<bool, 256> t{};
  for (int u = 0; u < 0x80; ++u)
    t[static_cast<size_t>(u)] = !NeedsEscape(static_cast<unsigned char>(u));
  return t;
}();

}  // namespace

namespace {

// `raw` unchanged, then `s` quoted.
[[gnu::always_inline]] inline void RawThenQuoted(std::string& out, std::string_view raw,
                                                 std::string_view s) {
  size_t i = detail::SkipQuietBlocks<'"', '\\', '<', '>', '&'>(s, 0);
  while (i < s.size() && kPlain[static_cast<unsigned char>(s[i])]) ++i;
  if (i == s.size()) {
    // Most texts are plain ASCII that needs no escape: written with their
    // quotes (and what comes before them) in one step. The size the library
    // passes to the lambda is not used: this compiler's library passes the
    // grown capacity in its place.
    const size_t at = out.size();
    const size_t open = at + raw.size();
    const size_t size = open + s.size() + 2;
    out.resize_and_overwrite(size, [&](char* p, size_t) {
      if (!raw.empty()) std::memcpy(p + at, raw.data(), raw.size());
      p[open] = '"';
      if (!s.empty()) std::memcpy(p + open + 1, s.data(), s.size());
      p[size - 1] = '"';
      return size;
    });
    return;
  }
  // Room for the escapes and for some text after it as well: a text that
  // needs escapes and is long is most of what it is written into (an
  // event's diff or output), whose buffer then seldom moves to one twice its
  // size for the last few escapes or members.
  out.reserve(out.size() + raw.size() + s.size() + s.size() / 4 + 2);
  out.append(raw);
  out += '"';
  size_t run = 0;
  while (i < s.size()) {
    // Runs of plain bytes are skipped sixteen at a time, then byte by byte,
    // and copied at once.
    i = detail::SkipQuietBlocks<'"', '\\', '<', '>', '&'>(s, i);
    while (i < s.size() && kPlain[static_cast<unsigned char>(s[i])]) ++i;
    if (i == s.size()) break;
    auto u = static_cast<unsigned char>(s[i]);
    if (u < 0x80) {
      if (!NeedsEscape(u)) {
        ++i;
        continue;
      }
      out.append(s.data() + run, i - run);
      // Escapes are appended a byte at a time: `out += "\\n"` measures the
      // literal and calls out of line, and a text of many lines has an
      // escape on each.
      switch (u) {
        case '"':
          out += '\\';
          out += '"';
          break;
        case '\\':
          out += '\\';
          out += '\\';
          break;
        case '\n':
          out += '\\';
          out += 'n';
          break;
        case '\r':
          out += '\\';
          out += 'r';
          break;
        case '\t':
          out += '\\';
          out += 't';
          break;
        case '\b':
          out += '\\';
          out += 'b';
          break;
        case '\f':
          out += '\\';
          out += 'f';
          break;
        default:
          out += "\\u00";
          out += kHex[u >> 4];
          out += kHex[u & 0xF];
      }
      run = ++i;
      continue;
    }
    size_t len = detail::Utf8SequenceLength(s, i);
    if (len == 0) {
      out.append(s.data() + run, i - run);
      out += "\\ufffd";
      run = ++i;
      continue;
    }
    // U+2028 and U+2029 end lines in some readers; always escape them.
    if (len == 3 && u == 0xE2 && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
        (static_cast<unsigned char>(s[i + 2]) & 0xFE) == 0xA8) {
      out.append(s.data() + run, i - run);
      out += static_cast<unsigned char>(s[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029";
      i += 3;
      run = i;
      continue;
    }
    i += len;
  }
  out.append(s.data() + run, s.size() - run);
  out += '"';
}

}  // namespace

void AppendQuoted(std::string& out, std::string_view s) { RawThenQuoted(out, {}, s); }

void AppendRawThenQuoted(std::string& out, std::string_view raw, std::string_view s) {
  RawThenQuoted(out, raw, s);
}

std::string FormatDouble(double d) {
  if (!std::isfinite(d)) return "null";
  const double a = std::fabs(d);
  const bool exponent = a != 0 && (a < 1e-6 || a >= 1e21);
  char buf[64];
  auto [end, ec] =
      std::to_chars(buf, buf + sizeof buf, d,
                    exponent ? std::chars_format::scientific : std::chars_format::fixed);
  if (ec != std::errc()) return "null";  // cannot happen with this buffer size
  std::string out(buf, end);
  if (exponent) {
    // Two-digit negative exponents lose their leading zero: 1e-07 -> 1e-7.
    const size_t n = out.size();
    if (n >= 4 && out[n - 4] == 'e' && out[n - 3] == '-' && out[n - 2] == '0') {
      out.erase(n - 2, 1);
    }
  }
  return out;
}

void Writer::Newline() {
  out_ += '\n';
  out_.append(stack_.size() * 2, ' ');
}

void Writer::BeforeValue() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (stack_.empty()) return;
  Level& level = stack_.back();
  if (!level.first) out_ += ',';
  level.first = false;
  if (options_.indent) Newline();
}

void Writer::Open(char c) {
  BeforeValue();
  out_ += c;
  stack_.push_back(Level{});
}

void Writer::Close(char c) {
  const bool empty = stack_.empty() || stack_.back().first;
  if (!stack_.empty()) stack_.pop_back();
  if (options_.indent && !empty) Newline();
  out_ += c;
}

void Writer::BeginObject() { Open('{'); }
void Writer::EndObject() { Close('}'); }
void Writer::BeginArray() { Open('['); }
void Writer::EndArray() { Close(']'); }

void Writer::Key(std::string_view key) {
  BeforeValue();
  // Record keys are short plain ASCII: copied in one append with their
  // quotes and colon, without the escape scan's run bookkeeping.
  bool plain = key.size() <= 64;
  for (size_t i = 0; plain && i < key.size(); ++i) {
    plain = kPlain[static_cast<unsigned char>(key[i])];
  }
  if (plain && !options_.indent) {
    char buf[68];
    buf[0] = '"';
    std::memcpy(buf + 1, key.data(), key.size());
    buf[key.size() + 1] = '"';
    buf[key.size() + 2] = ':';
    out_.append(buf, key.size() + 3);
  } else {
    AppendQuoted(out_, key);
    out_ += options_.indent ? ": " : ":";
  }
  after_key_ = true;
}

void Writer::Null() {
  BeforeValue();
  out_ += "null";
}

void Writer::Bool(bool b) {
  BeforeValue();
  out_ += b ? "true" : "false";
}

void Writer::Int(int64_t n) {
  BeforeValue();
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, n);
  (void)ec;
  out_.append(buf, end);
}

void Writer::Uint(uint64_t n) {
  BeforeValue();
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, n);
  (void)ec;
  out_.append(buf, end);
}

void Writer::Double(double d) {
  BeforeValue();
  out_ += FormatDouble(d);
}

void Writer::String(std::string_view s) {
  BeforeValue();
  AppendQuoted(out_, s);
}

void Writer::Number(std::string_view digits) {
  BeforeValue();
  out_ += digits;
}

void Writer::Raw(std::string_view json) {
  BeforeValue();
  out_ += json;
}

void Writer::RawIndented(std::string_view json) {
  BeforeValue();
  out_ += Reindent(json, options_.indent ? static_cast<int>(stack_.size()) : -1);
}

void Writer::Write(const Value& v) {
  switch (v.kind()) {
    case Kind::kNull:
      Null();
      return;
    case Kind::kBool:
      Bool(v.AsBool());
      return;
    case Kind::kNumber:
      Number(v.text());
      return;
    case Kind::kString:
      String(v.text());
      return;
    case Kind::kArray:
      BeginArray();
      for (const Value& item : v.items()) Write(item);
      EndArray();
      return;
    case Kind::kObject: {
      BeginObject();
      if (options_.keep_value_order) {
        for (const Member& m : v.members()) {
          Key(m.key);
          Write(m.value);
        }
      } else {
        // std::string compares bytes as unsigned values: byte order. Equal
        // keys keep their order.
        auto before = [](const Member* a, const Member* b) { return a->key < b->key; };
        auto write = [&](const Member* const* first, const Member* const* last) {
          for (; first != last; ++first) {
            Key((*first)->key);
            Write((*first)->value);
          }
        };
        const std::vector<Member>& members = v.members();
        constexpr size_t kSmall = 16;
        if (members.size() <= kSmall) {
          // A small object is sorted on the stack, by insertion (stable).
          const Member* sorted[kSmall];
          size_t n = 0;
          for (const Member& m : members) {
            size_t at = n++;
            while (at > 0 && before(&m, sorted[at - 1])) {
              sorted[at] = sorted[at - 1];
              --at;
            }
            sorted[at] = &m;
          }
          write(sorted, sorted + n);
        } else {
          std::vector<const Member*> sorted;
          sorted.reserve(members.size());
          for (const Member& m : members) sorted.push_back(&m);
          std::stable_sort(sorted.begin(), sorted.end(), before);
          write(sorted.data(), sorted.data() + sorted.size());
        }
      }
      EndObject();
      return;
    }
  }
}

std::string Reindent(std::string_view raw, int depth) {
  const bool indent = depth >= 0;
  std::string out;
  out.reserve(raw.size() + raw.size() / 4);
  int level = indent ? depth : 0;
  auto newline = [&](int at) {
    out += '\n';
    out.append(static_cast<size_t>(at) * 2, ' ');
  };
  auto next_token = [&](size_t i) {
    while (i < raw.size() &&
           (raw[i] == ' ' || raw[i] == '\t' || raw[i] == '\n' || raw[i] == '\r')) {
      ++i;
    }
    return i;
  };
  size_t i = 0;
  while (i < raw.size()) {
    const char c = raw[i];
    switch (c) {
      case ' ':
      case '\t':
      case '\n':
      case '\r':
        ++i;
        continue;
      case '{':
      case '[': {
        out += c;
        const char close = c == '{' ? '}' : ']';
        const size_t j = next_token(i + 1);
        if (j < raw.size() && raw[j] == close) {
          out += close;
          i = j + 1;
          continue;
        }
        ++level;
        if (indent) newline(level);
        ++i;
        continue;
      }
      case '}':
      case ']':
        --level;
        if (indent) newline(level);
        out += c;
        ++i;
        continue;
      case ',':
        out += ',';
        if (indent) newline(level);
        ++i;
        continue;
      case ':':
        out += indent ? ": " : ":";
        ++i;
        continue;
      case '"': {
        out += '"';
        ++i;
        while (i < raw.size()) {
          const auto u = static_cast<unsigned char>(raw[i]);
          if (u == '\\' && i + 1 < raw.size()) {
            out.append(raw.data() + i, 2);
            i += 2;
            continue;
          }
          if (u == '"') {
            out += '"';
            ++i;
            break;
          }
          if (u == '<' || u == '>' || u == '&') {
            out += "\\u00";
            out += kHex[u >> 4];
            out += kHex[u & 0xF];
            ++i;
            continue;
          }
          if (u == 0xE2 && i + 2 < raw.size() && static_cast<unsigned char>(raw[i + 1]) == 0x80 &&
              (static_cast<unsigned char>(raw[i + 2]) & 0xFE) == 0xA8) {
            out += static_cast<unsigned char>(raw[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029";
            i += 3;
            continue;
          }
          out += raw[i];
          ++i;
        }
        continue;
      }
      default:
        out += c;
        ++i;
    }
  }
  return out;
}

std::string EncodeRawMap(const std::map<std::string, std::string>& members) {
  WriteOptions options;
  options.indent = true;
  Writer w(options);
  w.BeginObject();
  for (const auto& [key, raw] : members) {
    w.Key(key);
    w.RawIndented(raw);
  }
  w.EndObject();
  return w.Take();
}

void AppendEncoded(std::string& out, const Value& v) {
  switch (v.kind()) {
    case Kind::kNull:
      out += "null";
      return;
    case Kind::kBool:
      out += v.AsBool() ? "true" : "false";
      return;
    case Kind::kNumber:
      out += v.text();
      return;
    case Kind::kString:
      AppendQuoted(out, v.text());
      return;
    case Kind::kArray: {
      out += '[';
      bool first = true;
      for (const Value& item : v.items()) {
        if (!first) out += ',';
        first = false;
        AppendEncoded(out, item);
      }
      out += ']';
      return;
    }
    case Kind::kObject: {
      // The order Writer::Write gives: keys in byte order, equal keys in
      // the order read (a stable sort).
      const std::vector<Member>& members = v.members();
      auto before = [](const Member* a, const Member* b) { return a->key < b->key; };
      auto write = [&](const Member* const* first, const Member* const* last) {
        out += '{';
        for (const Member* const* m = first; m != last; ++m) {
          if (m != first) out += ',';
          AppendQuoted(out, (*m)->key);
          out += ':';
          AppendEncoded(out, (*m)->value);
        }
        out += '}';
      };
      constexpr size_t kSmall = 16;
      if (members.size() <= kSmall) {
        const Member* sorted[kSmall];
        size_t n = 0;
        for (const Member& m : members) {
          size_t at = n++;
          while (at > 0 && before(&m, sorted[at - 1])) {
            sorted[at] = sorted[at - 1];
            --at;
          }
          sorted[at] = &m;
        }
        write(sorted, sorted + n);
      } else {
        std::vector<const Member*> sorted;
        sorted.reserve(members.size());
        for (const Member& m : members) sorted.push_back(&m);
        std::stable_sort(sorted.begin(), sorted.end(), before);
        write(sorted.data(), sorted.data() + sorted.size());
      }
      return;
    }
  }
}

std::string Encode(const Value& v, const WriteOptions& options) {
  Writer w(options);
  w.Write(v);
  return w.Take();
}

}  // namespace wispen::json
