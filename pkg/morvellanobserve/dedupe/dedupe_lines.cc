// Judging one line of a log's tail from its bytes: the checks that rule a
// line out without reading it as JSON (its end, its harness read backwards,
// the byte filter over a block of lines), then the skims; and the block
// read the scans of a tail share.
#include <string.h>
#include <unistd.h>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include "lib/sys/cpu.h"
#include "pkg/morvellanobserve/dedupe/dedupe_detail.h"
#include "pkg/morvellanobserve/dedupe/dedupe_scan.h"
#include "pkg/morvellanobserve/text/text_detail.h"

namespace wispen::morvellanobserve::dedupescan {

namespace {

// True when `line` cannot hold a call id equal to the non-empty `call_id`,
// one for which CallIdFoundRaw holds: it holds no \u or \/ escape and not
// the id's bytes.
bool CallIdAbsent(std::string_view line, std::string_view call_id) {
  return !detail::HasEscapeOf(line, 'u', '/') && !detail::ContainsBytes(line, call_id);
}

// TrimSpace of `s`, answered without decoding when it starts and ends with
// printable ASCII other than a blank, which no trimming removes.
std::string_view TrimmedSpace(std::string_view s) {
  auto plain = [](char c) { return c > ' ' && c < '\x7F'; };
  if (!s.empty() && plain(s.front()) && plain(s.back())) return s;
  return detail::TrimSpace(s);
}

// Whether `key` is the name `name`, compared as bytes.
template <size_t N>
bool IsKey(std::string_view key, const char (&name)[N]) {
  return key.size() == N - 1 && std::memcmp(key.data(), name, N - 1) == 0;
}

// Reading a line backwards from its end. In valid JSON a quote is a
// string's delimiter exactly when an even run of backslashes (none, mostly)
// comes before it: inside a string a quote is written only as the second byte
// of a \" escape, after which every backslash before it pairs off, and an
// opening quote follows a bracket, comma, colon or blank. So a string,
// container or member is found from its last byte without reading anything
// before it. On a text that is not valid JSON the walk may find other
// members; such a line is no candidate, whatever the walk tells.
class BackwardReader {
 public:
  explicit BackwardReader(std::string_view s) : s_(s), end_(s.size()) {}

  size_t end() const { return end_; }
  void SetEnd(size_t end) { end_ = end; }

  // The place of the last quote or bracket before the end (or of a byte
  // LastOf cannot tell from a bracket); npos when there is none.
  size_t LastQuoteOrBracket() const { return LastOf<true>(end_); }

  void SkipSpace() {
    while (end_ > 0) {
      const char c = s_[end_ - 1];
      if (c != ' ' && c != '\t' && c != '\n' && c != '\r') break;
      --end_;
    }
  }

  // Takes the byte `c` just before the end; false when another is there.
  bool Take(char c) {
    if (end_ == 0 || s_[end_ - 1] != c) return false;
    --end_;
    return true;
  }

  // Takes the value that ends at the end, leaving the end at its first byte.
  bool Value() {
    if (end_ == 0) return false;
    const char c = s_[end_ - 1];
    if (c == '"') return String();
    if (c == '}' || c == ']') return Container();
    const size_t last = end_;
    while (end_ > 0 && IsScalarByte(s_[end_ - 1])) --end_;
    return end_ < last;
  }

  // Takes the string whose closing quote is the last byte.
  bool String() {
    if (!Take('"')) return false;
    const char* p = s_.data();
    for (;;) {
      const size_t at = LastOf<false>(end_);
      if (at == std::string_view::npos) return false;
      size_t run = at;
      while (run > 0 && p[run - 1] == '\\') --run;
      end_ = at;
      if ((at - run) % 2 == 0) return true;  // the opening quote
    }
  }

  // Takes the key, its colon and the blanks around them before a value just
  // taken; false when one is missing or the key holds an escape (which may
  // spell any name).
  bool Key(std::string_view* key) {
    SkipSpace();
    if (!Take(':')) return false;
    SkipSpace();
    const size_t key_end = end_;
    if (!String()) return false;
    *key = std::string_view(s_.data() + end_ + 1, key_end - end_ - 2);
    for (char c : *key) {
      if (c == '\\') return false;
    }
    return true;
  }

 private:
  // The place of the last quote before `end` or, with kBrackets, of the
  // last quote or bracket; npos when there is none. Sixteen bytes at a time.
  template <bool kBrackets>
  size_t LastOf(size_t end) const {
    const char* p = s_.data();
    auto hit = [](char c) {
      return c == '"' || (kBrackets && (c == '{' || c == '}' || c == '[' || c == ']'));
    };
#if defined(__SSE2__)
    const __m128i quote = _mm_set1_epi8('"');
    // '[' ']' '{' '}' are 0x5B 0x5D 0x7B 0x7D: with bits 0x20, 0x04 and 0x02
    // cleared all four read 0x59 (as do 'Y', '_', 'y' and DEL, which the
    // caller tells apart).
    const __m128i fold = _mm_set1_epi8(static_cast<char>(~0x26));
    const __m128i bracket = _mm_set1_epi8(0x59);
    while (end >= 16) {
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + end - 16));
      __m128i m = _mm_cmpeq_epi8(v, quote);
      if constexpr (kBrackets) {
        m = _mm_or_si128(m, _mm_cmpeq_epi8(_mm_and_si128(v, fold), bracket));
      }
      const auto bits = static_cast<unsigned>(_mm_movemask_epi8(m));
      if (bits != 0) return end - 16 + static_cast<size_t>(31 - __builtin_clz(bits));
      end -= 16;
    }
#endif
    while (end > 0) {
      if (hit(p[end - 1])) return end - 1;
      --end;
    }
    return std::string_view::npos;
  }

  static bool IsScalarByte(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
           c == '-' || c == '+' || c == '.';
  }

  // Takes the object or array whose closing bracket is the last byte,
  // counting brackets outside its strings.
  bool Container() {
    int open = 0;
    for (;;) {
      const size_t at = LastOf<true>(end_);
      if (at == std::string_view::npos) return false;
      end_ = at + 1;
      const char c = s_[at];
      if (c == '"') {
        if (!String()) return false;
        continue;
      }
      --end_;
      if (c == '}' || c == ']') {
        ++open;
      } else if ((c == '{' || c == '[') && --open == 0) {
        return true;
      }
    }
  }

  std::string_view s_;
  size_t end_;
};

// Whether the harness object `value` names `harness` (trimmed and
// lower-cased): read backwards like the line, its last "name" member is the
// one the reader keeps, and a missing name reads as "". Nullopt when that
// cannot be told so: not an object, or a key with an escape.
std::optional<bool> SameHarness(std::string_view value, std::string_view harness) {
  BackwardReader r(value);
  if (value.front() != '{' || !r.Take('}')) return std::nullopt;
  std::string_view name;
  r.SkipSpace();
  // An empty object, or one whose members hold no "name": read as "".
  for (bool first = true; !r.Take('{'); first = false) {
    if (!first && !r.Take(',')) return std::nullopt;
    r.SkipSpace();
    const size_t value_end = r.end();
    if (!r.Value()) return std::nullopt;
    const std::string_view member(value.data() + r.end(), value_end - r.end());
    std::string_view key;
    if (!r.Key(&key)) return std::nullopt;
    if (IsKey(key, "name")) {
      name = member;
      break;
    }
    r.SkipSpace();
  }
  // A plain ASCII string is compared as it stands; anything else as the
  // skim reads it.
  if (name.size() >= 2 && name.front() == '"') {
    const std::string_view inner = TrimmedSpace(name.substr(1, name.size() - 2));
    bool plain = inner.size() == harness.size();
    for (size_t i = 0; plain && i < inner.size(); ++i) {
      const char c = inner[i];
      if (c == '\\' || static_cast<unsigned char>(c) >= 0x80) {
        plain = false;
        break;
      }
      if ((c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c) != harness[i]) {
        return false;
      }
    }
    if (plain) return true;
  }
  return detail::ToLower(LeafText(name)) == harness;
}

// True when the members after the last "harness" member of the line's own
// object rule out that `fresh`, which cannot share the line's call id, repeats
// the line: that harness names fresh's harness, or another one with a time
// outside `window` (or unreadable) given by a later "timestamp" member. The
// members are read backwards from the line's end, so a long content before
// the harness (the writer orders members by name) is never looked at: the
// last member of a name is the one the reader keeps. False, and the line is
// left to the skim, when a member after the harness has a key with an escape
// (which may spell either name), the harness is not an object, no time
// follows another harness, or the line does not end as an object does.
bool RuledOutFromEnd(std::string_view line, const detail::DedupeCandidate& fresh,
                     int64_t window) {
  BackwardReader r(line);
  if (!r.Take('}')) return false;
  const char* p = line.data();
  const size_t npos = std::string_view::npos;
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  // Only quotes and brackets are looked at: a string of the line's own
  // object followed by a colon is a key, and the value after it is the
  // string or container of that object met just before it (from the end).
  int depth = 1;
  size_t string_begin = npos, string_end = 0, container_begin = npos, container_end = 0;
  std::string_view time;     // the last "timestamp" member's value, a string
  bool time_other = false;   // that member holds no string
  for (;;) {
    const size_t at = r.LastQuoteOrBracket();
    if (at == npos) return false;
    const char c = p[at];
    if (c != '"') {
      r.SetEnd(at);
      if (c == '}' || c == ']') {
        if (depth == 1) container_end = at + 1;
        ++depth;
      } else if (c == '{' || c == '[') {
        if (--depth == 0) return false;  // the line's start: no harness
        if (depth == 1) container_begin = at;
      }
      continue;
    }
    r.SetEnd(at + 1);
    if (!r.String()) return false;
    if (depth != 1) continue;
    const size_t open = r.end();
    size_t k = at + 1;
    while (k < line.size() && blank(p[k])) ++k;
    if (k == line.size() || p[k] != ':') {
      string_begin = open;
      string_end = at + 1;
      continue;
    }
    const std::string_view key(p + open + 1, at - open - 1);
    size_t v = k + 1;
    while (v < line.size() && blank(p[v])) ++v;
    if (IsKey(key, "harness")) {
      if (v != container_begin || p[v] != '{') return false;
      const std::optional<bool> same =
          SameHarness(line.substr(container_begin, container_end - container_begin), fresh.harness);
      if (!same) return false;
      if (*same) return true;
      if (time.data() == nullptr) return false;
      auto parsed = DefaultParseTimestamp(LeafText(time));
      return !parsed || parsed->IsZero() || !WithinNanos(*parsed, fresh.time, window);
    }
    if (IsKey(key, "timestamp")) {
      if (time.data() == nullptr && !time_other) {
        if (v == string_begin) {
          time = line.substr(string_begin, string_end - string_begin);
        } else {
          time_other = true;
        }
      }
    } else if (key.size() > 7 && std::memchr(key.data(), '\\', key.size()) != nullptr) {
      // An escape makes a key shorter than its text: one of eight bytes or
      // more may spell either name.
      return false;
    }
  }
}

// The place of the last `name` (a name in quotes) in `line`, or npos:
// sixteen places at a time are tried for its first and last letters.
size_t LastQuotedName(std::string_view line, std::string_view name) {
  const size_t len = name.size();
  const char* p = line.data();
  if (line.size() < len) return std::string_view::npos;
  auto at = [&](size_t i) { return std::memcmp(p + i, name.data(), len) == 0; };
  size_t end = line.size() - len + 1;  // candidates are [0, end)
#if defined(__SSE2__)
  const __m128i first = _mm_set1_epi8(name[1]);
  const __m128i last = _mm_set1_epi8(name[len - 2]);
  // A block of candidates [b, b + 16) reads bytes up to b + 16 + len - 2.
  while (end >= 16 && end - 16 + 16 + len - 2 <= line.size()) {
    const size_t b = end - 16;
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + b + 1));
    const __m128i w = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + b + len - 2));
    auto bits = static_cast<unsigned>(
        _mm_movemask_epi8(_mm_and_si128(_mm_cmpeq_epi8(v, first), _mm_cmpeq_epi8(w, last))));
    while (bits != 0) {
      const int top = 31 - __builtin_clz(bits);
      if (at(b + static_cast<size_t>(top))) return b + static_cast<size_t>(top);
      bits &= ~(1u << top);
    }
    end = b;
  }
#endif
  while (end > 0) {
    --end;
    if (at(end)) return end;
  }
  return std::string_view::npos;
}

// Whether the object `object`, which holds no backslash, ends with the
// member "name" whose value is `harness` byte for byte, the key right after
// the object's opening brace or a comma: `harness` of printable ASCII other
// than a quote, a backslash, a blank at either end or an upper-case letter,
// so that the name reads as `harness` however it is trimmed and lower-cased.
bool EndsWithPlainName(std::string_view object, std::string_view harness) {
  constexpr std::string_view kKey = "\"name\":\"";
  if (harness.empty() || harness.front() == ' ' || harness.back() == ' ') return false;
  for (char c : harness) {
    if (c < ' ' || c > '~' || c == '"' || c == '\\' || (c >= 'A' && c <= 'Z')) return false;
  }
  const size_t tail = kKey.size() + harness.size() + 2;  // the key, the name, "}
  if (object.size() < tail + 1) return false;
  const size_t at = object.size() - tail;
  const char* p = object.data();
  return (p[at - 1] == ',' || p[at - 1] == '{') &&
         std::memcmp(p + at, kKey.data(), kKey.size()) == 0 &&
         std::memcmp(p + at + kKey.size(), harness.data(), harness.size()) == 0 &&
         p[object.size() - 2] == '"' && p[object.size() - 1] == '}';
}

// True when the line's last `"harness"` is the key of a member of the line's
// own object that names fresh's harness, told from the bytes from it to the
// line's end when they hold no backslash (so that every quote among them
// delimits a string) and none comes just before it: then it opens a string
// (a closing quote is never followed by a letter), the brackets outside
// strings after it close exactly the objects and arrays it lies in, and no
// later key can be "harness" spelled otherwise. False when that does not
// hold or the harness is another; the caller reads the line further.
// `key` and `object_end`, when given, receive the place of that `"harness"`
// and of its object's closing brace when the answer is true.
bool SameHarnessAtLastName(std::string_view line, std::string_view harness, size_t* key = nullptr,
                           size_t* object_end_at = nullptr) {
  const size_t h = LastQuotedName(line, "\"harness\"");
  if (h == std::string_view::npos || (h > 0 && line[h - 1] == '\\')) return false;
  const char* p = line.data();
  const size_t n = line.size();
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  size_t k = h + 9;
  while (k < n && blank(p[k])) ++k;
  if (k == n || p[k] != ':') return false;  // a value, not a key
  ++k;
  while (k < n && blank(p[k])) ++k;
  if (k == n || p[k] != '{') return false;
  // One pass from h to the end: a backslash ends it; brackets outside
  // strings are counted, closed less opened, and the first close that brings
  // the count back to naught ends the harness object opened at k (the first
  // bracket after h). Between h and k lie only the key, blanks and a colon.
  int net = 0;
  size_t object_end = std::string_view::npos;
  unsigned inside = 0;  // 1 within a string
  auto bracket = [&](size_t at, bool outside) {
    if (!outside) return;
    const char c = p[at];
    if (c == '{' || c == '[') {
      --net;
    } else if (++net == 0 && object_end == std::string_view::npos) {
      object_end = at;
    }
  };
  size_t i = h;
#if defined(__SSE2__)
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  const __m128i fold = _mm_set1_epi8(static_cast<char>(0xDF));  // '{' and '[', '}' and ']'
  const __m128i open_bracket = _mm_set1_epi8('[');
  const __m128i close_bracket = _mm_set1_epi8(']');
  for (; i + 16 <= n; i += 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
    const auto quotes = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, quote)));
    const __m128i folded = _mm_and_si128(v, fold);
    const __m128i brackets_v =
        _mm_or_si128(_mm_cmpeq_epi8(folded, open_bracket), _mm_cmpeq_epi8(folded, close_bracket));
    const __m128i slashes_v = _mm_cmpeq_epi8(v, backslash);
    const auto marks = static_cast<unsigned>(_mm_movemask_epi8(_mm_or_si128(brackets_v, slashes_v)));
    if (marks != 0) {
      if (_mm_movemask_epi8(slashes_v) != 0) return false;
      // A few brackets at most in a block: each lies within a string when
      // the quotes before it in the block, with the state the block starts
      // in, are odd.
      for (unsigned m = marks; m != 0; m &= m - 1) {
        const auto b = static_cast<unsigned>(__builtin_ctz(m));
        const unsigned in = inside ^ static_cast<unsigned>(__builtin_parity(quotes & ((1u << b) - 1)));
        bracket(i + b, in == 0);
      }
    }
    inside ^= static_cast<unsigned>(__builtin_parity(quotes));
  }
#endif
  for (; i < n; ++i) {
    const char c = p[i];
    if (c == '\\') return false;
    if (c == '"') {
      inside ^= 1;
    } else if (c == '{' || c == '[' || c == '}' || c == ']') {
      bracket(i, inside == 0);
    }
  }
  if (net != 1) return false;  // not a member of the line's own object
  if (object_end == std::string_view::npos) return false;
  const std::string_view object = line.substr(k, object_end + 1 - k);
  // The writer's harness object ends with its name, written as it stands:
  // the last member, which the reader keeps, and no backslash here makes
  // any of its quotes other than a delimiter.
  const bool same =
      EndsWithPlainName(object, harness) || SameHarness(object, harness).value_or(false);
  if (same && key != nullptr) *key = h;
  if (same && object_end_at != nullptr) *object_end_at = object_end;
  return same;
}

// The brackets of `s` outside strings, closing less opening ones, read from
// its start in a string (`inside` 1) or not (0), and whether it ends in one;
// nullopt when `s` holds a backslash (which may make a quote no delimiter).
struct BracketCount {
  int net = 0;
  unsigned inside = 0;
};

std::optional<BracketCount> CountBrackets(std::string_view s, unsigned inside) {
  const char* p = s.data();
  const size_t n = s.size();
  BracketCount count{0, inside};
  auto bracket = [&](char c) { count.net += c == '}' || c == ']' ? 1 : -1; };
  size_t i = 0;
#if defined(__SSE2__)
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  const __m128i fold = _mm_set1_epi8(static_cast<char>(0xDF));  // '{' and '[', '}' and ']'
  const __m128i open_bracket = _mm_set1_epi8('[');
  const __m128i close_bracket = _mm_set1_epi8(']');
  for (; i + 16 <= n; i += 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
    if (_mm_movemask_epi8(_mm_cmpeq_epi8(v, backslash)) != 0) return std::nullopt;
    const auto quotes = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, quote)));
    const __m128i folded = _mm_and_si128(v, fold);
    auto brackets = static_cast<unsigned>(_mm_movemask_epi8(
        _mm_or_si128(_mm_cmpeq_epi8(folded, open_bracket), _mm_cmpeq_epi8(folded, close_bracket))));
    // A bracket lies outside strings when the quotes before it in the
    // block, with the state the block starts in, are even.
    for (; brackets != 0; brackets &= brackets - 1) {
      const auto b = static_cast<unsigned>(__builtin_ctz(brackets));
      if ((count.inside ^ static_cast<unsigned>(__builtin_parity(quotes & ((1u << b) - 1)))) == 0) {
        bracket(p[i + b]);
      }
    }
    count.inside ^= static_cast<unsigned>(__builtin_parity(quotes));
  }
#endif
  for (; i < n; ++i) {
    const char c = p[i];
    if (c == '\\') return std::nullopt;
    if (c == '"') {
      count.inside ^= 1;
    } else if ((c == '{' || c == '[' || c == '}' || c == ']') && count.inside == 0) {
      bracket(c);
    }
  }
  return count;
}


}  // namespace

// Whether a line whose call id reads as `call_id` must hold these bytes as
// they stand unless it holds a \u or \/ escape: printable ASCII without a
// quote, a backslash or a bracket, and not only the bytes a number is written
// with. The other escapes give a quote, a backslash or a control character,
// none of which such an id holds; invalid UTF-8 reads as U+FFFD, no ASCII
// byte; a number's text may be written back otherwise (1e2 as 100), and an
// array's or object's with other blanks, but neither can be such an id.
bool CallIdFoundRaw(std::string_view call_id) {
  bool beyond_number = false;
  for (char c : call_id) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u > 0x7E || c == '"' || c == '\\' || c == '[' || c == ']' || c == '{' ||
        c == '}') {
      return false;
    }
    if (!((c >= '0' && c <= '9') || c == '-' || c == '+' || c == '.' || c == 'e' || c == 'E')) {
      beyond_number = true;
    }
  }
  return beyond_number;
}

SameHarnessEnd::SameHarnessEnd(std::string_view line, std::string_view harness) {
  line = detail::TrimSpace(line);
  size_t h = 0, object_end = 0;
  // A "harness" right after a backslash is no key: SameHarnessAtLastName
  // says false of it.
  if (!SameHarnessAtLastName(line, harness, &h, &object_end) || h == 0) return;
  // No backslash from h on (SameHarnessAtLastName): every quote there is
  // a delimiter, and the string whose contents may differ is one when an
  // odd count of quotes follows its contents.
  const size_t t = line.find(kTime, object_end);
  if (t == std::string_view::npos) {
    head_ = line.substr(h - 1);
    usable_ = true;
    return;
  }
  const size_t open = t + kTime.size();
  const size_t close = line.find('"', open);
  if (close == std::string_view::npos) return;
  const std::optional<BracketCount> rest = CountBrackets(line.substr(close), 1);
  if (!rest || rest->inside != 0) return;
  head_ = line.substr(h - 1, open - (h - 1));
  tail_ = line.substr(close);
  rest_net_ = rest->net;
  hole_ = true;
  usable_ = true;
}

bool SameHarnessEnd::Matches(std::string_view line) {
  if (!usable_ || misses_ >= kMaxMisses) return false;
  if (SameEnd(line) || (hole_ && OtherRest(line))) {
    misses_ = 0;
    return true;
  }
  ++misses_;
  return false;
}

bool SameHarnessEnd::SameEnd(std::string_view line) const {
  if (line.size() < head_.size() + tail_.size()) return false;
  const char* p = line.data();
  size_t head_end = line.size();
  if (hole_) {
    const size_t hole_end = line.size() - tail_.size();
    if (std::memcmp(p + hole_end, tail_.data(), tail_.size()) != 0) return false;
    const void* q = ::memrchr(p, '"', hole_end);
    if (q == nullptr) return false;
    head_end = static_cast<size_t>(static_cast<const char*>(q) - p) + 1;
    if (head_end < head_.size() ||
        std::memchr(p + head_end, '\\', hole_end - head_end) != nullptr) {
      return false;
    }
  }
  return std::memcmp(p + head_end - head_.size(), head_.data(), head_.size()) == 0;
}

bool SameHarnessEnd::OtherRest(std::string_view line) const {
  const size_t t = LastQuotedName(line, kTime.substr(0, kTime.size() - 2));
  if (t == std::string_view::npos) return false;
  const size_t open = t + kTime.size();
  if (open < head_.size() || open > line.size()) return false;
  const char* p = line.data();
  if (std::memcmp(p + open - head_.size(), head_.data(), head_.size()) != 0) return false;
  const void* q = std::memchr(p + open, '"', line.size() - open);
  if (q == nullptr) return false;
  const size_t close = static_cast<size_t>(static_cast<const char*>(q) - p);
  if (std::memchr(p + open, '\\', close - open) != nullptr) return false;
  const std::string_view rest = line.substr(close);
  if (LastQuotedName(rest, "\"harness\"") != std::string_view::npos) return false;
  const std::optional<BracketCount> count = CountBrackets(rest, 1);
  return count && count->inside == 0 && count->net == rest_net_;
}

// The checks of PieceRepeated that only read the piece's bytes and write
// nothing but `same_end`'s count, so that they may read a mapped tail: true
// when they rule the piece out. Otherwise `line` is the trimmed piece and
// `call_absent` whether it cannot hold the fresh call id, for
// PieceRepeatedAfterBytes.
bool PieceRuledOutByBytes(std::string_view piece, const detail::DedupeCandidate& fresh,
                          const std::optional<std::string>& needle, bool raw_call_id,
                          SameHarnessEnd& same_end, std::string_view& line, bool& call_absent) {
  line = TrimmedSpace(piece);
  if (line.empty()) return true;
  // Most lines of a busy session's tail are its own harness's other calls,
  // and many of those end as the fresh line does but for the time: two
  // comparisons of bytes rule them out (SameHarnessEnd).
  // A fresh line without a call id repeats no line by call id.
  call_absent = fresh.call_id.empty() || (raw_call_id && CallIdAbsent(line, fresh.call_id));
  // Read from its end, a line in the writer's order (members by name, so a
  // diff's content comes before the harness) is ruled out at the harness
  // without reading what comes before it.
  if (call_absent && (same_end.Matches(line) || SameHarnessAtLastName(line, fresh.harness))) {
    return true;
  }
  return needle && !detail::mayDuplicate(piece, *needle, fresh.action);
}

// The rest of PieceRepeated, over the trimmed line, once PieceRuledOutByBytes
// has not ruled it out: a line whose end rules it out, then a loose skim,
// which rules lines out at the harness, passing over what comes before it
// without checking it. What neither rules out the full skim judges.
bool PieceRepeatedAfterBytes(std::string_view line, const detail::DedupeCandidate& fresh,
                             int64_t window, bool call_absent) {
  if (call_absent && RuledOutFromEnd(line, fresh, window)) return false;
  {
    Skimmer loose(line, /*loose=*/true);
    loose.StopWhenNotRepeatedBy(fresh, call_absent, window);
    loose.Run();
    if (loose.stopped()) return false;
  }
  Skimmer k(line);
  if (!k.Run() || !MayBeRepeatedBy(k, fresh)) return false;
  std::optional<detail::DedupeCandidate> c = CandidateOfSkim(k);
  return c && detail::duplicateEndpointEvents(window, *c, fresh);
}

// Whether the piece of the tail `piece` is a line that `fresh` repeats, as
// the first check judges it. `raw_call_id` is CallIdFoundRaw of the fresh
// call id, and `same_end` the end of the fresh line.
bool PieceRepeated(std::string_view piece, const detail::DedupeCandidate& fresh, int64_t window,
                   const std::optional<std::string>& needle, bool raw_call_id,
                   SameHarnessEnd& same_end) {
  std::string_view line;
  bool call_absent = false;
  return !PieceRuledOutByBytes(piece, fresh, needle, raw_call_id, same_end, line, call_absent) &&
         PieceRepeatedAfterBytes(line, fresh, window, call_absent);
}

// The place of the last line break of `text` before `end`, or npos: found
// by the library's backward search, where the string's own walks byte by
// byte.
size_t LastBreakBefore(std::string_view text, size_t end) {
  if (end == 0) return std::string_view::npos;
  const void* at = ::memrchr(text.data(), '\n', end);
  return at == nullptr ? std::string_view::npos
                       : static_cast<size_t>(static_cast<const char*>(at) - text.data());
}

size_t ReadAt(int fd, char* buf, size_t n, int64_t at) {
  size_t got = 0;
  while (got < n) {
    const ssize_t r =
        ::pread(fd, buf + got, n - got, static_cast<off_t>(at) + static_cast<off_t>(got));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    got += static_cast<size_t>(r);
  }
  return got;
}

size_t AppendBlockAt(int fd, std::string& buf, int64_t at, size_t want) {
  const size_t old = buf.size();
  buf.resize_and_overwrite(old + want,
                           [&](char* b, size_t) { return old + ReadAt(fd, b + old, want, at); });
  return buf.size() - old;
}

// Whether some line of `lines` may pass mayDuplicate with the session
// needle known: only a line that holds the needle, a backslash (an escape)
// or the first byte of one of the two letters that lower-case to ASCII can.
// The library's searches answer for a whole block at once, so a block of
// other sessions' lines is passed over without splitting it into lines.
bool MayHoldCandidateBySearches(std::string_view lines, std::string_view needle) {
  return lines.find(needle) != std::string_view::npos ||
         lines.find('\\') != std::string_view::npos ||
         lines.find('\xC4') != std::string_view::npos ||
         lines.find('\xE2') != std::string_view::npos;
}

#if defined(__x86_64__)
// The bytes of the 32 from `p` that need a look: the top bit is set where
// the needle's first byte is and its last n - 1 bytes later, at a backslash,
// and at every byte above ASCII (among them the letters' first bytes).
[[gnu::target("avx2"), gnu::always_inline]] inline __m256i WideMarks(const char* p, size_t n,
                                                                      __m256i first, __m256i last,
                                                                      __m256i backslash) {
  const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
  const __m256i w = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + n - 1));
  const __m256i starts = _mm256_and_si256(_mm256_cmpeq_epi8(v, first), _mm256_cmpeq_epi8(w, last));
  return _mm256_or_si256(_mm256_or_si256(starts, _mm256_cmpeq_epi8(v, backslash)), v);
}

// The same answer in one pass of 128 bytes a step. The four searches each
// read the whole block when it holds none of them, as most blocks of other
// sessions do, and the needle's search starts again at every copy of its
// first byte.
[[gnu::target("avx2")]] bool MayHoldCandidateWide(std::string_view lines,
                                                  std::string_view needle) {
  const char* p = lines.data();
  const size_t size = lines.size();
  const size_t n = needle.size();
  const __m256i first = _mm256_set1_epi8(needle.front());
  const __m256i last = _mm256_set1_epi8(needle.back());
  const __m256i backslash = _mm256_set1_epi8('\\');
  // Whether the 32 places from `at` hold a needle, a backslash or a letter's
  // first byte.
  auto look = [&](size_t at) {
    for (size_t k = at; k < at + 32; ++k) {
      const char c = p[k];
      if (c == '\\' || c == '\xC4' || c == '\xE2') return true;
      if (c == needle.front() && std::memcmp(p + k, needle.data(), n) == 0) return true;
    }
    return false;
  };
  // Each step reads up to i + 128 + n - 1 bytes: steps start below `steps`.
  // The loop only tells whether a step holds a mark: the marks of its four
  // parts are taken again, apart, for the few steps that do, so that the
  // loop's constants stay in registers and nothing of a step is kept.
  const size_t steps = size >= 128 + n - 1 ? size - (128 + n - 1) + 1 : 0;
  size_t i = 0;
  while (i < steps) {
    for (; i < steps; i += 128) {
      const __m256i m0 = WideMarks(p + i, n, first, last, backslash);
      const __m256i m1 = WideMarks(p + i + 32, n, first, last, backslash);
      const __m256i m2 = WideMarks(p + i + 64, n, first, last, backslash);
      const __m256i m3 = WideMarks(p + i + 96, n, first, last, backslash);
      const __m256i any = _mm256_or_si256(_mm256_or_si256(m0, m1), _mm256_or_si256(m2, m3));
      if (_mm256_movemask_epi8(any) != 0) break;
    }
    if (i >= steps) break;
    for (size_t part = i; part < i + 128; part += 32) {
      if (_mm256_movemask_epi8(WideMarks(p + part, n, first, last, backslash)) != 0 &&
          look(part)) {
        return true;
      }
    }
    i += 128;
  }
  // The rest: needles that start there and bytes from there on.
  return MayHoldCandidateBySearches(lines.substr(i), needle);
}
#endif

bool MayHoldCandidate(std::string_view lines, std::string_view needle) {
#if defined(__x86_64__)
  if (sys::HasAVX2()) return MayHoldCandidateWide(lines, needle);
#endif
  return MayHoldCandidateBySearches(lines, needle);
}

}  // namespace wispen::morvellanobserve::dedupescan
