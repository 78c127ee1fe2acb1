// Finding a few members of a JSON text without decoding it: a scan that
// accepts exactly the texts Parse accepts and keeps, for each member of a
// fixed tree of interest, the span of its value in the text. Strings are
// stepped over many bytes at a time; nothing is copied and no value tree is
// built. A loose scan trusts its input and only finds the same members of a
// valid text faster.
#pragma once

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <array>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <string_view>

#include "lib/json/syntax.h"
#include "lib/json/value.h"

namespace wispen::json {

// One member of interest of an object: its key, and either the object node
// it opens (`child`) or the leaf whose span it gives (`leaf`); the other is
// kNoSpan.
struct SpanEdge {
  std::string_view key;
  int8_t child;
  int8_t leaf;
};

inline constexpr int8_t kNoSpan = -1;

// An object of interest: its members of interest and, as bits, every leaf
// below it (a repeated member clears them before it is read again).
struct SpanNode {
  const SpanEdge* edges;
  size_t count;
  uint32_t leaves;
};

template <size_t N>
constexpr SpanNode SpanNodeOf(const SpanEdge (&edges)[N], uint32_t leaves) {
  return {edges, N, leaves};
}

// What a watcher tells the scan after a member of the top object.
enum class SpanWatch : uint8_t {
  kGoOn,  // keep scanning and watching
  kStop,  // stop now: Run answers false and stopped() is true
  kDone,  // keep scanning, and call the watcher no more
};

// What a watcher that reads some values of the top object itself
// (ReadTopValue) answers for one of them.
enum class SpanRead : uint8_t {
  kScan,  // the scan reads the value as it reads any other
  kRead,  // the watcher read a valid value: the scan goes on after it
  kFail,  // the value is not valid: Run answers false
};

// A watcher that never stops the scan.
struct NoSpanWatch {
  template <class Scan>
  SpanWatch AfterTopMember(const Scan&, int8_t) {
    return SpanWatch::kDone;
  }
};

namespace member_spans_detail {

// Bytes that end a plain run inside a string: the quote, the backslash and
// the control characters.
inline constexpr auto kStringStop = [] {
  std::array<bool, 256> t{};
  for (int c = 0; c < 0x20; ++c) t[c] = true;
  t['"'] = true;
  t['\\'] = true;
  return t;
}();

// True when one of the eight bytes at `p` may be a quote, a backslash or a
// control character (never false when one is; rarely true when none is).
inline bool MayStopString(const char* p) {
  uint64_t v;
  std::memcpy(&v, p, sizeof v);
  constexpr uint64_t kOnes = 0x0101010101010101ULL;
  constexpr uint64_t kHigh = 0x8080808080808080ULL;
  const uint64_t control = (v - 0x20 * kOnes) & ~v & kHigh;
  const uint64_t q = v ^ ('"' * kOnes);
  const uint64_t quote = (q - kOnes) & ~q & kHigh;
  const uint64_t b = v ^ ('\\' * kOnes);
  const uint64_t backslash = (b - kOnes) & ~b & kHigh;
  return (control | quote | backslash) != 0;
}

// The position of the first quote, backslash or control character from `i`,
// or `n` when there is none: sixteen bytes at a time, the stop's place in
// its block taken from the block's mask, so that a string of many escapes
// (a diff's line breaks) costs one block test per escape rather than a walk
// of its last bytes one by one.
inline size_t NextStringStop(const char* p, size_t i, size_t n) {
#if defined(__SSE2__)
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  const __m128i last_control = _mm_set1_epi8(0x1F);
  while (i + 16 <= n) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
    const __m128i control = _mm_cmpeq_epi8(_mm_min_epu8(v, last_control), v);
    const __m128i stop =
        _mm_or_si128(control, _mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash)));
    const auto mask = static_cast<unsigned>(_mm_movemask_epi8(stop));
    if (mask != 0) return i + static_cast<size_t>(__builtin_ctz(mask));
    i += 16;
  }
#endif
  while (i + 8 <= n && !MayStopString(p + i)) i += 8;
  while (i < n && !kStringStop[static_cast<unsigned char>(p[i])]) ++i;
  return i;
}

constexpr bool IsHex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

}  // namespace member_spans_detail

// The scan of one text over the member tree `nodes` (node 0 is the top
// object) with `Leaves` leaves (at most 32). It keeps the source span of each
// leaf: the last one when a key repeats, none when a step on its path is
// repeated with, or holds, something other than an object.
//
// A loose scan finds the end of a string value at the first quote after an
// even run of backslashes, and that of an object or array holding no member
// of interest at its closing bracket, checking nothing inside: the same
// members of a valid text, found faster; of a text Parse rejects it may keep
// other leaves, so it serves only to stop early.
//
// `Watch` is called after each member of the top object with the scan and
// the leaf that member gave (kNoSpan when none), until it answers kDone;
// top_key() and top_value() tell it which member that was. A watcher with a
// member `SpanRead ReadTopValue(std::string_view key, std::string_view text,
// size_t* used)` is also offered, until then, the value of each member of the
// top object that is not of interest: `key` as top_key() gives it, `text`
// from the value's first byte to the end; answering kRead it has read
// `*used` bytes as one valid value (which stands one level down in the
// nesting Parse bounds), and the scan goes on after them.
template <size_t Leaves, class Watch = NoSpanWatch>
class MemberSpans {
  static_assert(Leaves <= 32, "the leaves below a node are kept as 32 bits");

 public:
  MemberSpans(std::string_view s, std::span<const SpanNode> nodes, bool loose = false)
      : s_(s), nodes_(nodes), loose_(loose) {}

  // Calls `watch` as the scan goes (it must outlive Run).
  void WatchWith(Watch* watch) { watch_ = watch; }

  // True when the whole text is one JSON object (false, too, when the
  // watcher stopped the scan).
  bool Run() {
    SkipSpace();
    if (pos_ >= s_.size() || s_[pos_] != '{') return false;
    if (!Object(1, 0)) return false;
    SkipSpace();
    return pos_ == s_.size();
  }

  // The span of leaf `l`'s value; a null view when it was not found.
  std::string_view leaf(int l) const { return leaves_[static_cast<size_t>(l)]; }

  // What is left of the text after the scan's position.
  std::string_view rest() const { return s_.substr(pos_); }

  // Whether the watcher stopped the scan.
  bool stopped() const { return stopped_; }

  // The member of the top object the watcher is called after: its key as
  // written (quotes and escapes included) and its value's text.
  std::string_view top_key() const { return top_key_; }
  std::string_view top_value() const { return top_value_; }

 private:
  // The same nesting bound as Parse's.
  static constexpr int kMaxDepth = ParseOptions{}.max_depth;

  void SkipSpace() {
    while (pos_ < s_.size()) {
      char c = s_[pos_];
      if (c != ' ' && c != '\t' && c != '\n' && c != '\r') break;
      ++pos_;
    }
  }

  void Clear(uint32_t bits) {
    for (size_t l = 0; l < Leaves; ++l) {
      if (bits & (uint32_t{1} << l)) leaves_[l] = std::string_view();
    }
  }

  // At the opening quote; leaves `pos_` after the closing one. `escaped`
  // tells whether a backslash was met.
  bool String(bool* escaped) {
    using namespace member_spans_detail;
    ++pos_;
    *escaped = false;
    const char* p = s_.data();
    const size_t n = s_.size();
    for (;;) {
      pos_ = NextStringStop(p, pos_, n);
      if (pos_ >= n) return false;
      char c = p[pos_];
      if (c == '"') {
        ++pos_;
        return true;
      }
      if (c != '\\') return false;  // a control character
      *escaped = true;
      if (++pos_ >= n) return false;
      switch (p[pos_]) {
        case '"':
        case '\\':
        case '/':
        case 'b':
        case 'f':
        case 'n':
        case 'r':
        case 't':
          ++pos_;
          break;
        case 'u':
          if (pos_ + 5 > n) return false;
          for (size_t k = 1; k <= 4; ++k) {
            if (!IsHex(p[pos_ + k])) return false;
          }
          pos_ += 5;
          break;
        default:
          return false;
      }
    }
  }

  // At the opening quote of a string value; leaves `pos_` after the first
  // quote that no escape takes.
  bool LooseString() {
    const char* p = s_.data();
    const size_t first = pos_ + 1;
    size_t from = first;
    for (;;) {
      const void* hit = std::memchr(p + from, '"', s_.size() - from);
      if (hit == nullptr) return false;
      const size_t at = static_cast<size_t>(static_cast<const char*>(hit) - p);
      size_t run = at;
      while (run > first && p[run - 1] == '\\') --run;
      if ((at - run) % 2 == 0) {
        pos_ = at + 1;
        return true;
      }
      from = at + 1;
    }
  }

  // At the opening bracket of an object or array that holds no member of
  // interest; leaves `pos_` after the bracket that closes it, counting
  // brackets outside strings and checking nothing else.
  bool LooseContainer() {
    const char* p = s_.data();
    int open = 0;
    while (pos_ < s_.size()) {
      const char c = p[pos_];
      if (c == '"') {
        if (!LooseString()) return false;
        continue;
      }
      if (c == '{' || c == '[') {
        ++open;
      } else if ((c == '}' || c == ']') && --open == 0) {
        ++pos_;
        return true;
      }
      ++pos_;
    }
    return false;
  }

  // One value at `depth` (the depth of the container holding it). `node` is
  // the member tree below this value, kNoSpan when nothing in it matters.
  bool Value(int depth, int8_t node) {
    SkipSpace();
    if (pos_ >= s_.size()) return false;
    char c = s_[pos_];
    if (loose_ && node == kNoSpan && (c == '{' || c == '[')) return LooseContainer();
    switch (c) {
      case '{':
        return Object(depth + 1, node);
      case '[':
        return Array(depth + 1);
      case '"': {
        if (loose_) return LooseString();
        bool escaped = false;
        return String(&escaped);
      }
      case 't':
        return syntax::SkipLiteral(s_, pos_, "true");
      case 'f':
        return syntax::SkipLiteral(s_, pos_, "false");
      case 'n':
        return syntax::SkipLiteral(s_, pos_, "null");
      default:
        if (c == '-' || (c >= '0' && c <= '9')) return syntax::SkipNumber(s_, pos_);
        return false;
    }
  }

  bool Array(int depth) {
    if (depth > kMaxDepth) return false;
    ++pos_;
    SkipSpace();
    if (pos_ < s_.size() && s_[pos_] == ']') {
      ++pos_;
      return true;
    }
    for (;;) {
      if (!Value(depth, kNoSpan)) return false;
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

  // The member of `node` named by the key at [begin, end) (without quotes).
  const SpanEdge* FindEdge(int8_t node, size_t begin, size_t end, bool escaped) const {
    if (node == kNoSpan) return nullptr;
    const SpanNode& info = nodes_[static_cast<size_t>(node)];
    if (info.count == 0) return nullptr;
    std::string_view key = s_.substr(begin, end - begin);
    std::string decoded;
    if (escaped) {
      auto v = Parse(s_.substr(begin - 1, end - begin + 2));
      if (!v || !v->is_string()) return nullptr;
      decoded = v->text();
      key = decoded;
    }
    for (size_t i = 0; i < info.count; ++i) {
      if (info.edges[i].key == key) return &info.edges[i];
    }
    return nullptr;
  }

  // The value of a member that is not of interest, at `pos_`: read by the
  // watcher when it reads values of the top object (`watched`) and takes
  // this one, else stepped over.
  bool OtherValue(int depth, bool watched, size_t key_begin, size_t key_end) {
    if constexpr (requires(Watch& w, std::string_view v, size_t* n) {
                    { w.ReadTopValue(v, v, n) } -> std::same_as<SpanRead>;
                  }) {
      if (watched) {
        size_t used = 0;
        switch (watch_->ReadTopValue(s_.substr(key_begin - 1, key_end - key_begin + 2),
                                     s_.substr(pos_), &used)) {
          case SpanRead::kScan:
            break;
          case SpanRead::kRead:
            pos_ += used;
            return true;
          case SpanRead::kFail:
            return false;
        }
      }
    }
    return Value(depth, kNoSpan);
  }

  bool Object(int depth, int8_t node) {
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
      const size_t key_begin = pos_ + 1;
      bool escaped = false;
      if (!String(&escaped)) return false;
      const size_t key_end = pos_ - 1;
      SkipSpace();
      if (pos_ >= s_.size() || s_[pos_] != ':') return false;
      ++pos_;
      SkipSpace();
      const size_t begin = pos_;
      const bool watched = node == 0 && watch_ != nullptr;
      const SpanEdge* edge = FindEdge(node, key_begin, key_end, escaped);
      if (edge == nullptr) {
        if (!OtherValue(depth, watched, key_begin, key_end)) return false;
      } else if (edge->leaf != kNoSpan) {
        if (!Value(depth, kNoSpan)) return false;
        leaves_[static_cast<size_t>(edge->leaf)] = s_.substr(begin, pos_ - begin);
      } else {
        // A repeated step replaces what the earlier one held.
        Clear(nodes_[static_cast<size_t>(edge->child)].leaves);
        const bool object = pos_ < s_.size() && s_[pos_] == '{';
        if (!Value(depth, object ? edge->child : kNoSpan)) return false;
      }
      if (watched) {
        top_key_ = s_.substr(key_begin - 1, key_end - key_begin + 2);
        top_value_ = s_.substr(begin, pos_ - begin);
        switch (watch_->AfterTopMember(*this, edge != nullptr ? edge->leaf : kNoSpan)) {
          case SpanWatch::kGoOn:
            break;
          case SpanWatch::kStop:
            stopped_ = true;
            return false;
          case SpanWatch::kDone:
            watch_ = nullptr;
            break;
        }
      }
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
  std::span<const SpanNode> nodes_;
  size_t pos_ = 0;
  std::array<std::string_view, Leaves> leaves_{};
  Watch* watch_ = nullptr;
  std::string_view top_key_;
  std::string_view top_value_;
  bool loose_ = false;
  bool stopped_ = false;
};

}  // namespace wispen::json
