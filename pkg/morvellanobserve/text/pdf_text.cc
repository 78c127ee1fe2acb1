// A bounded PDF walker: finds the content streams, form XObjects and
// appearance streams of a file through its object references (including
// references held in compressed object streams) and reads their strings.
// Files whose structure cannot be read in full get a raw scan for streams as
// well. Every pass is linear in the file; decompression, the reference map
// and the output text are bounded.
#include <cstdint>
#include <cstring>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "pkg/morvellanobserve/text/media_text_detail.h"

namespace wispen::morvellanobserve::detail {
namespace {

constexpr size_t kMaxRefs = 65536;
constexpr uint8_t kUseNone = 0;
constexpr uint8_t kUseXObject = 1;
constexpr uint8_t kUseContents = 2;

bool IsWhite(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\0';
}

bool IsDelimiter(char c) { return c != '\0' && std::strchr("()<>[]{}/%", c) != nullptr; }

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

struct Token {
  size_t start = 0;
  size_t end = 0;
  bool closed = true;
};

// Splits PDF syntax into tokens: strings, dictionary and array brackets,
// names, numbers and keywords. White space and comments are skipped.
class Lexer {
 public:
  explicit Lexer(std::string_view data, size_t pos = 0) : data_(data), pos_(pos) {}

  bool Next(Token& t) {
    const size_t n = data_.size();
    size_t i = pos_;
    for (;;) {
      while (i < n && IsWhite(data_[i])) ++i;
      if (i < n && data_[i] == '%') {
        while (i < n && data_[i] != '\n' && data_[i] != '\r') ++i;
        continue;
      }
      break;
    }
    if (i >= n) {
      pos_ = n;
      return false;
    }
    t.start = i;
    t.closed = true;
    char c = data_[i];
    if (c == '(') {
      int depth = 0;
      size_t j = i;
      t.closed = false;
      while (j < n) {
        char x = data_[j];
        if (x == '\\') {
          j += 2;
          continue;
        }
        ++j;
        if (x == '(') {
          ++depth;
        } else if (x == ')' && --depth == 0) {
          t.closed = true;
          break;
        }
      }
      t.end = j < n ? j : n;
    } else if ((c == '<' || c == '>') && i + 1 < n && data_[i + 1] == c) {
      t.end = i + 2;
    } else if (c == '<') {
      size_t j = data_.find('>', i + 1);
      if (j == std::string_view::npos) {
        t.end = n;
        t.closed = false;
      } else {
        t.end = j + 1;
      }
    } else if (std::strchr(">)[]{}", c) != nullptr) {
      t.end = i + 1;
    } else {
      size_t j = i + 1;
      while (j < n && !IsWhite(data_[j]) && !IsDelimiter(data_[j])) ++j;
      t.end = j;
    }
    pos_ = t.end;
    return true;
  }

  std::string_view Text(const Token& t) const { return data_.substr(t.start, t.end - t.start); }
  size_t pos() const { return pos_; }
  void set_pos(size_t pos) { pos_ = pos; }

 private:
  std::string_view data_;
  size_t pos_;
};

std::string_view FirstToken(std::string_view text) {
  Lexer lx(text);
  Token t;
  if (!lx.Next(t)) return {};
  return lx.Text(t);
}

bool IsUint(std::string_view s) {
  if (s.empty() || s.size() > 10) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

uint64_t ParseUint(std::string_view s) {
  uint64_t v = 0;
  for (char c : s) v = v * 10 + static_cast<uint64_t>(c - '0');
  return v;
}

bool IsOpen(std::string_view s) { return s == "<<" || s == "["; }
bool IsClose(std::string_view s) { return s == ">>" || s == "]"; }

// Compares a name token with `name` (both with the leading "/") after
// decoding "#xx" escapes.
bool NameIs(std::string_view token, std::string_view name) {
  if (token.empty() || token[0] != '/') return false;
  size_t k = 0;
  for (size_t i = 0; i < token.size(); ++i) {
    char c = token[i];
    if (c == '#' && i + 2 < token.size() && HexValue(token[i + 1]) >= 0 &&
        HexValue(token[i + 2]) >= 0) {
      c = static_cast<char>(HexValue(token[i + 1]) * 16 + HexValue(token[i + 2]));
      i += 2;
    }
    if (k >= name.size() || name[k] != c) return false;
    ++k;
  }
  return k == name.size();
}

// Offers the text after every occurrence of `key` in the outermost
// dictionary of `dict` to `test`; true as soon as one test accepts. Values
// that are containers count as one value; keys inside them are not seen.
template <class Test>
bool AnyKey(std::string_view dict, std::string_view key, Test&& test) {
  Lexer lx(dict);
  Token t;
  int depth = 0;
  bool outer_is_dict = false;
  bool expect_key = true;
  while (lx.Next(t)) {
    std::string_view s = lx.Text(t);
    if (IsOpen(s)) {
      if (depth == 0) {
        outer_is_dict = s == "<<";
        expect_key = true;
      }
      ++depth;
      continue;
    }
    if (IsClose(s)) {
      if (depth > 0) --depth;
      if (depth == 1) expect_key = true;  // a container value ended
      continue;
    }
    if (depth != 1 || !outer_is_dict) continue;
    if (!expect_key) {
      expect_key = true;
      continue;
    }
    // Tokens in key position that are not names (the "0 R" of a reference
    // value) are passed over.
    if (s[0] != '/') continue;
    if (NameIs(s, key) && test(dict.substr(t.end))) return true;
    expect_key = false;
  }
  return false;
}

bool HasKey(std::string_view dict, std::string_view key) {
  return AnyKey(dict, key, [](std::string_view) { return true; });
}

bool KeyValueIs(std::string_view dict, std::string_view key, std::string_view name) {
  return AnyKey(dict, key, [&](std::string_view value) { return NameIs(FirstToken(value), name); });
}

// The filter value is "/FlateDecode" or exactly "[/FlateDecode]".
bool FlateOnly(std::string_view value) {
  Lexer lx(value);
  Token t;
  if (!lx.Next(t)) return false;
  std::string_view first = lx.Text(t);
  if (NameIs(first, "/FlateDecode")) return true;
  if (first != "[") return false;
  if (!lx.Next(t) || !NameIs(lx.Text(t), "/FlateDecode")) return false;
  return lx.Next(t) && lx.Text(t) == "]";
}

struct UintKeyResult {
  uint64_t value = 0;
  bool found = false;
  bool consistent = true;
};

// Every occurrence of `key` must hold the same 1-10 digit number.
UintKeyResult UintKey(std::string_view dict, std::string_view key) {
  UintKeyResult r;
  AnyKey(dict, key, [&](std::string_view value) {
    std::string_view tok = FirstToken(value);
    if (!IsUint(tok) || (r.found && ParseUint(tok) != r.value)) {
      r.consistent = false;
      return true;  // stop the search
    }
    r.value = ParseUint(tok);
    r.found = true;
    return false;
  });
  return r;
}

// True for stream dictionaries that are not page-like content: images and
// other non-form subtypes, font programs, colour profiles, object streams,
// and metadata, embedded files and cross-reference streams.
bool NotContent(std::string_view dict) {
  if (HasKey(dict, "/Subtype") && !KeyValueIs(dict, "/Subtype", "/Form")) return true;
  if (HasKey(dict, "/Length1") || HasKey(dict, "/Length2") || HasKey(dict, "/Length3") ||
      HasKey(dict, "/N")) {
    return true;
  }
  if (HasKey(dict, "/Type")) {
    bool other_type = AnyKey(dict, "/Type", [](std::string_view value) {
      std::string_view tok = FirstToken(value);
      return !(NameIs(tok, "/Metadata") || NameIs(tok, "/EmbeddedFile") || NameIs(tok, "/ObjStm") ||
               NameIs(tok, "/XRef"));
    });
    if (!other_type) return true;
  }
  return false;
}

bool IsContainerBody(std::string_view body) { return IsOpen(FirstToken(body)); }

struct PdfObject {
  uint64_t number = 0;
  std::string_view body;
  std::string_view stream;
  bool has_stream = false;
};

// Reads "N G obj" objects in file order and hands each to `visit` (which
// answers whether to go on). Returns whether every token and object was
// closed.
template <class Visit>
bool PdfObjects(std::string_view d, Visit&& visit) {
  constexpr std::string_view kEndStream = "endstream";
  Lexer lx(d);
  Token t;
  bool closed = true;
  std::optional<Token> prev1, prev2;  // the two tokens before the current one
  auto remember = [&](const Token& tok) {
    prev2 = prev1;
    prev1 = tok;
  };
  while (lx.Next(t)) {
    if (!t.closed) closed = false;
    if (lx.Text(t) != "obj" || !prev1 || !prev2 || !IsUint(lx.Text(*prev2)) ||
        !IsUint(lx.Text(*prev1))) {
      remember(t);
      continue;
    }
    PdfObject obj;
    obj.number = ParseUint(lx.Text(*prev2));
    prev1.reset();
    prev2.reset();

    Token b;
    if (!lx.Next(b)) {
      closed = false;  // "obj" at the very end
      break;
    }
    if (!b.closed) closed = false;
    std::string_view first = lx.Text(b);
    if (!IsOpen(first)) {
      obj.body = first;
      if (!visit(obj)) return closed;
      continue;
    }
    // A container: find its end by nesting. A structural keyword or the end
    // of the data first leaves it unclosed; that keyword is read again by the
    // outer loop, with the container's last two tokens before it.
    int depth = 1;
    bool container_closed = false;
    size_t body_end = d.size();
    std::optional<Token> last1, last2;
    last1 = b;
    Token c;
    while (lx.Next(c)) {
      if (!c.closed) closed = false;
      std::string_view s = lx.Text(c);
      if (s == "obj" || s == "endobj" || s == "stream" || s == "endstream") {
        body_end = c.start;
        lx.set_pos(c.start);
        prev1 = last1;
        prev2 = last2;
        break;
      }
      last2 = last1;
      last1 = c;
      if (IsOpen(s)) {
        ++depth;
      } else if (IsClose(s) && --depth == 0) {
        container_closed = true;
        body_end = c.end;
        break;
      }
    }
    obj.body = d.substr(b.start, body_end - b.start);
    if (!container_closed) {
      closed = false;
      if (!visit(obj)) return closed;
      continue;
    }
    if (first == "<<") {
      size_t after_body = lx.pos();
      Token s;
      if (lx.Next(s) && lx.Text(s) == "stream") {
        size_t data_start = s.end;
        size_t end = d.find(kEndStream, data_start);
        obj.has_stream = true;
        if (end == std::string_view::npos) {
          obj.stream = d.substr(data_start);
          visit(obj);
          return false;
        }
        obj.stream = d.substr(data_start, end - data_start);
        lx.set_pos(end + kEndStream.size());
      } else {
        lx.set_pos(after_body);
      }
    }
    if (!visit(obj)) return closed;
  }
  return closed;
}

// What was learned of a file's objects before any text is read.
struct PdfStructure {
  std::unordered_map<uint64_t, uint8_t> refs;
  std::vector<std::pair<std::string_view, std::string>> object_streams;
  bool incomplete = false;

  void Mark(uint64_t number, uint8_t use) {
    auto it = refs.find(number);
    if (it != refs.end()) {
      if (use > it->second) it->second = use;
      return;
    }
    if (refs.size() >= kMaxRefs) {
      incomplete = true;
      return;
    }
    refs.emplace(number, use);
  }

  uint8_t Use(uint64_t number) const {
    auto it = refs.find(number);
    return it == refs.end() ? kUseNone : it->second;
  }

  // Gives `use` to every "N G R" reference in the tokens of `lx` until the
  // container opened just before ends (depth back to zero), or to the end of
  // the text when `to_end` is set.
  void MarkReferences(Lexer& lx, uint8_t use, bool to_end) {
    Token t;
    int depth = 1;
    std::string_view w1, w2;  // the two previous plain tokens
    while (lx.Next(t)) {
      std::string_view s = lx.Text(t);
      if (IsOpen(s) || IsClose(s)) {
        w1 = w2 = {};
        if (IsOpen(s)) {
          ++depth;
        } else if (--depth == 0 && !to_end) {
          return;
        }
        continue;
      }
      if (s == "R" && IsUint(w1) && IsUint(w2)) Mark(ParseUint(w2), use);
      w2 = w1;
      w1 = s;
    }
  }

  // Looks for "/Contents" and "/AP" (page contents, appearance streams) and
  // "/XObject" (resources) and marks what they refer to.
  void Collect(std::string_view text) {
    Lexer lx(text);
    Token t;
    while (lx.Next(t)) {
      std::string_view s = lx.Text(t);
      uint8_t use;
      if (NameIs(s, "/Contents") || NameIs(s, "/AP")) {
        use = kUseContents;
      } else if (NameIs(s, "/XObject")) {
        use = kUseXObject;
      } else {
        continue;
      }
      size_t after_key = lx.pos();
      Token a;
      if (!lx.Next(a)) return;
      std::string_view v = lx.Text(a);
      if (IsOpen(v)) {
        MarkReferences(lx, use, false);
        continue;
      }
      Token g, r;
      if (IsUint(v) && lx.Next(g) && IsUint(lx.Text(g)) && lx.Next(r) && lx.Text(r) == "R") {
        Mark(ParseUint(v), use);
        continue;
      }
      lx.set_pos(after_key);
    }
  }

  // Passes `use` on to every reference inside a container body.
  void Resolve(std::string_view body, uint8_t use) {
    Lexer lx(body);
    MarkReferences(lx, use, true);
  }
};

std::string_view TrimLeadingLineEnds(std::string_view data) {
  while (!data.empty() && (data[0] == '\r' || data[0] == '\n')) data.remove_prefix(1);
  return data;
}

// The decoded data of an object stream, or nullopt when it cannot be decoded.
std::optional<std::string> ObjectStreamData(MediaTextReader& reader, std::string_view dict,
                                            std::string_view data) {
  if (HasKey(dict, "/Filter")) {
    if (!AnyKey(dict, "/Filter", FlateOnly)) return std::nullopt;
    Inflated out = Inflate(TrimLeadingLineEnds(data), reader.object_stream_budget);
    // A budget spent to zero means the data was probably cut short.
    if (!out.usable || reader.object_stream_budget <= 0) return std::nullopt;
    return std::move(out.data);
  }
  if (data.starts_with("\r\n")) {
    data.remove_prefix(2);
  } else if (!data.empty() && (data[0] == '\n' || data[0] == '\r')) {
    data.remove_prefix(1);
  }
  return std::string(data);
}

// Visits the objects of a decoded object stream; false when its index is
// broken.
template <class Visit>
bool CompressedObjects(std::string_view dict, std::string_view data, Visit&& visit) {
  UintKeyResult n = UintKey(dict, "/N");
  if (!n.consistent) return false;
  if (!n.found) return true;
  UintKeyResult first = UintKey(dict, "/First");
  if (!first.found || !first.consistent || first.value > data.size()) return false;
  Lexer lx(data.substr(0, static_cast<size_t>(first.value)));
  auto read_pair = [&](uint64_t& number, uint64_t& offset) {
    Token a, b;
    if (!lx.Next(a) || !IsUint(lx.Text(a)) || !lx.Next(b) || !IsUint(lx.Text(b))) return false;
    number = ParseUint(lx.Text(a));
    offset = ParseUint(lx.Text(b));
    return true;
  };
  uint64_t number = 0, offset = 0;
  if (n.value == 0 || !read_pair(number, offset)) return true;
  for (uint64_t i = 0; i < n.value; ++i) {
    uint64_t start = first.value + offset;
    if (start > data.size()) return true;
    uint64_t next_number = 0, next_offset = 0;
    bool has_next = i + 1 < n.value && read_pair(next_number, next_offset);
    uint64_t end = data.size();
    if (has_next) {
      if (next_offset < offset) return false;
      end = std::min<uint64_t>(first.value + next_offset, data.size());
    }
    visit(number, data.substr(static_cast<size_t>(start), static_cast<size_t>(end - start)));
    if (!has_next) return true;
    number = next_number;
    offset = next_offset;
  }
  return true;
}

PdfStructure BuildStructure(MediaTextReader& reader, std::string_view d) {
  PdfStructure st;
  bool closed = PdfObjects(d, [&](const PdfObject& o) {
    st.Collect(o.body);
    if (o.has_stream && HasKey(o.body, "/First")) {
      auto decoded = ObjectStreamData(reader, o.body, o.stream);
      if (decoded) {
        st.Collect(*decoded);
        st.object_streams.emplace_back(o.body, std::move(*decoded));
      } else {
        st.incomplete = true;
      }
    }
    return true;
  });
  if (!closed) st.incomplete = true;
  auto resolve = [&](uint64_t number, std::string_view body) {
    uint8_t use = st.Use(number);
    if (use != kUseNone && IsContainerBody(body)) st.Resolve(body, use);
  };
  PdfObjects(d, [&](const PdfObject& o) {
    if (!o.has_stream) resolve(o.number, o.body);
    return true;
  });
  for (const auto& [dict, data] : st.object_streams) {
    if (!CompressedObjects(dict, data, resolve)) st.incomplete = true;
  }
  return st;
}

struct RawStream {
  size_t start = 0;  // first byte after "stream"
  size_t end = 0;    // the "endstream" that follows, or the end of the file
  std::string_view dict;
};

// Every "stream" ... "endstream" span of the file, found without parsing.
std::vector<RawStream> RawStreams(std::string_view d) {
  constexpr std::string_view kStream = "stream";
  constexpr std::string_view kEndStream = "endstream";
  std::vector<RawStream> out;
  size_t pos = 0, prev_end = 0;
  for (;;) {
    size_t k = d.find(kStream, pos);
    // An "endstream" without its opening word is not a stream start.
    while (k != std::string_view::npos && k >= 3 && d.substr(k - 3, 3) == "end") {
      k = d.find(kStream, k + kStream.size());
    }
    if (k == std::string_view::npos) break;
    std::string_view region = d.substr(prev_end, k - prev_end);
    size_t o = region.rfind("obj");
    std::string_view dict = o == std::string_view::npos ? region : region.substr(o + 3);
    size_t start = k + kStream.size();
    size_t end = d.find(kEndStream, start);
    if (end == std::string_view::npos) {
      out.push_back({start, d.size(), dict});
      break;
    }
    out.push_back({start, end, dict});
    pos = prev_end = end + kEndStream.size();
  }
  return out;
}

}  // namespace

void MediaTextReader::PdfStrings(std::string_view d) {
  const size_t n = d.size();
  size_t i = 0;
  bool in_array = false;
  std::string joined;
  auto emit = [&](const std::string& s) {
    if (in_array) {
      joined += s;
    } else {
      Add(Latin1(s));
    }
  };
  while (i < n && !Full()) {
    char c = d[i];
    if (c == '%') {
      while (i < n && d[i] != '\n' && d[i] != '\r') ++i;
    } else if (c == '(') {
      std::string s;
      int depth = 1;
      ++i;
      while (i < n) {
        char x = d[i];
        if (x == '\\') {
          if (i + 1 >= n) {
            i = n;
            break;
          }
          char e = d[i + 1];
          i += 2;
          switch (e) {
            case 'n':
              s += '\n';
              break;
            case 'r':
              s += '\r';
              break;
            case 't':
              s += '\t';
              break;
            case 'b':
              s += '\b';
              break;
            case 'f':
              s += '\f';
              break;
            case '\n':
              break;
            case '\r':
              if (i < n && d[i] == '\n') ++i;
              break;
            default:
              if (e >= '0' && e <= '7') {
                unsigned v = static_cast<unsigned>(e - '0');
                for (int k = 0; k < 2 && i < n && d[i] >= '0' && d[i] <= '7'; ++k, ++i) {
                  v = v * 8 + static_cast<unsigned>(d[i] - '0');
                }
                s += static_cast<char>(v & 0xFF);
              } else {
                s += e;
              }
          }
          continue;
        }
        ++i;
        if (x == '(') {
          ++depth;
        } else if (x == ')' && --depth == 0) {
          break;
        }
        s += x;
      }
      emit(s);
    } else if (c == '<') {
      if (i + 1 < n && d[i + 1] == '<') {
        i += 2;
        continue;
      }
      std::string s;
      int high = -1;
      ++i;
      while (i < n && d[i] != '>') {
        int v = HexValue(d[i++]);
        if (v < 0) continue;
        if (high < 0) {
          high = v;
        } else {
          s += static_cast<char>(high * 16 + v);
          high = -1;
        }
      }
      if (i < n) ++i;  // the closing ">"
      if (high >= 0) s += static_cast<char>(high * 16);
      emit(s);
    } else if (c == '[') {
      in_array = true;
      ++i;
    } else if (c == ']') {
      if (in_array) {
        Add(Latin1(joined));
        joined.clear();
        in_array = false;
      }
      ++i;
    } else {
      ++i;
    }
  }
  if (in_array && !joined.empty()) Add(Latin1(joined));
}

void MediaTextReader::PdfStreamText(std::string_view dict, std::string_view data) {
  if (Full()) return;
  if (HasKey(dict, "/Filter")) {
    if (!AnyKey(dict, "/Filter", FlateOnly)) return;
    Inflated out = Inflate(TrimLeadingLineEnds(data), content_budget);
    if (!out.usable) return;
    PdfStrings(out.data);
    return;
  }
  PdfStrings(data);
}

void MediaTextReader::Pdf(std::string_view d) {
  PdfStructure st = BuildStructure(*this, d);

  // Pass one: page contents, appearance streams and form XObjects.
  PdfObjects(d, [&](const PdfObject& o) {
    if (o.has_stream) {
      uint8_t use = st.Use(o.number);
      if (use == kUseContents || (use == kUseXObject && KeyValueIs(o.body, "/Subtype", "/Form"))) {
        PdfStreamText(o.body, o.stream);
      }
    }
    return !Full();
  });
  // Pass two: unreferenced streams that look like content.
  PdfObjects(d, [&](const PdfObject& o) {
    if (o.has_stream && st.Use(o.number) == kUseNone && !NotContent(o.body)) {
      PdfStreamText(o.body, o.stream);
    }
    return !Full();
  });
  if (!st.incomplete || Full()) return;

  // Fallback for files whose structure was not read in full: streams object
  // parsing missed, and unreferenced streams the passes above left out.
  std::vector<RawStream> raws = RawStreams(d);
  size_t current = 0;
  auto advance = [&](size_t before, size_t read_until, bool read) {
    while (current < raws.size() && raws[current].start < before && !Full()) {
      const RawStream& r = raws[current];
      if (read && r.end <= read_until) PdfStreamText(r.dict, d.substr(r.start, r.end - r.start));
      ++current;
    }
  };
  PdfObjects(d, [&](const PdfObject& o) {
    if (!o.has_stream) return !Full();
    size_t start = static_cast<size_t>(o.stream.data() - d.data());
    size_t end = start + o.stream.size();
    advance(start, start, true);
    advance(end + 1, 0, false);
    if (st.Use(o.number) == kUseNone && NotContent(o.body)) PdfStreamText(o.body, o.stream);
    return !Full();
  });
  advance(std::numeric_limits<size_t>::max(), std::numeric_limits<size_t>::max(), true);
}

}  // namespace wispen::morvellanobserve::detail
