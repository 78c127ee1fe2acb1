// Decoding a mapped record straight from JSON text, for readers that need a
// few members of many large lines: the chosen members are decoded, the
// others only checked the way the full decoder would read them (their
// strings are stepped over, never copied), and no value tree is built.
// Depends on the field mapping and the reader of this folder only.
#pragma once

#include <array>
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "lib/json/json_detail.h"
#include "lib/json/mapping.h"
#include "lib/json/skim_part.h"
#include "lib/json/syntax.h"
#include "lib/json/value.h"

namespace wispen::json {

namespace skim_detail {

// Containers nested deeper than this make the skim give up (the full
// reader's own bound is far above it).
inline constexpr int kMaxDepth = 256;

class Cursor {
 public:
  explicit Cursor(std::string_view s) : s_(s) {}

  std::string_view text() const { return s_; }
  size_t pos() const { return pos_; }
  bool AtEnd() {
    Space();
    return pos_ >= s_.size();
  }
  // The three below run for every token of a line: kept in the caller.
  [[gnu::always_inline]] void Space() {
    while (pos_ < s_.size()) {
      const auto u = static_cast<unsigned char>(s_[pos_]);
      // Most often the next byte is no white space at all.
      if (u > ' ' || (u != ' ' && u != '\t' && u != '\n' && u != '\r')) return;
      ++pos_;
    }
  }
  // The next byte after white space; 0 at the end.
  [[gnu::always_inline]] char Peek() {
    Space();
    return pos_ < s_.size() ? s_[pos_] : '\0';
  }
  [[gnu::always_inline]] bool Eat(char c) {
    if (Peek() != c) return false;
    ++pos_;
    return true;
  }
  bool Literal(std::string_view word) {
    if (s_.substr(pos_, word.size()) != word) return false;
    pos_ += word.size();
    return true;
  }
#if defined(__SSE2__)
  // Steps over the string at the cursor (on its opening quote) when it is
  // of the most common kind (keys, names, short ids): fewer than sixteen
  // bytes, none an escape, a control character or of 0x80 or above, with
  // sixteen bytes of text after the quote, so that one load tells where it
  // ends. `bytes` holds those sixteen bytes, the string's first; false, the
  // cursor unmoved, for any other string.
  [[gnu::always_inline]] bool ShortString(__m128i& bytes, unsigned& size) {
    if (s_.size() - pos_ < 17) return false;
    const char* p = s_.data() + pos_ + 1;
    bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    const unsigned stops = detail::QuietStops<'"', '\\'>(bytes);
    if (stops == 0) return false;
    const auto k = static_cast<unsigned>(__builtin_ctz(stops));
    if (p[k] != '"') return false;
    size = k;
    pos_ += k + 2;
    return true;
  }
#endif
  // Steps over the string at the cursor (on its opening quote). `inner` is
  // the text between the quotes; `plain` tells that it holds no escape and
  // no byte of 0x80 or above, so that it is the decoded text itself.
  [[gnu::always_inline]] bool String(std::string_view& inner, bool& plain) {
#if defined(__SSE2__)
    __m128i bytes;
    unsigned size = 0;
    if (ShortString(bytes, size)) {
      inner = s_.substr(pos_ - size - 1, size);
      plain = true;
      return true;
    }
#endif
    return LongString(inner, plain);
  }
  // String for any string, the long and the escaped ones among them.
  bool LongString(std::string_view& inner, bool& plain) {
    const size_t n = s_.size();
    ++pos_;
    const size_t start = pos_;
    plain = true;
    for (;;) {
      pos_ = detail::SkipQuietBlocks<'"', '\\'>(s_, pos_);
      while (pos_ < n) {
        const auto u = static_cast<unsigned char>(s_[pos_]);
        if (u == '"' || u == '\\' || u < 0x20 || u >= 0x80) break;
        ++pos_;
      }
      if (pos_ >= n) return false;
      const auto u = static_cast<unsigned char>(s_[pos_]);
      if (u == '"') {
        inner = s_.substr(start, pos_ - start);
        ++pos_;
        return true;
      }
      if (u < 0x20) return false;
      plain = false;
      ++pos_;
      // Any byte of 0x80 or above reads (an invalid one as U+FFFD).
      if (u >= 0x80) continue;
      if (pos_ >= n) return false;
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
          if (pos_ + 4 > n) return false;
          for (int k = 0; k < 4; ++k, ++pos_) {
            const char h = s_[pos_];
            if (!((h >= '0' && h <= '9') || (h >= 'a' && h <= 'f') || (h >= 'A' && h <= 'F'))) return false;
          }
          break;
        default:
          return false;
      }
    }
  }
  // The decoded text of the string at the cursor.
  bool Text(std::string& out) {
    const size_t quote = pos_;
    std::string_view inner;
    bool plain = false;
    if (!String(inner, plain)) return false;
    if (plain) {
      out.assign(inner);
      return true;
    }
    auto v = Parse(s_.substr(quote, pos_ - quote));
    if (!v || !v->is_string()) return false;
    out = std::move(*v->mutable_text());
    return true;
  }
  bool Number(std::string_view& digits) {
    const size_t start = pos_;
    if (!syntax::SkipNumber(s_, pos_)) return false;
    digits = s_.substr(start, pos_ - start);
    return true;
  }
  // Steps over one whole value, checking its form.
  bool Skip() {
    const char c = Peek();
    switch (c) {
      case '{':
      case '[': {
        if (++depth_ > kMaxDepth) return false;
        ++pos_;
        const char close = c == '{' ? '}' : ']';
        if (!Eat(close)) {
          for (;;) {
            if (c == '{') {
              std::string_view key;
              bool plain = false;
              if (Peek() != '"' || !String(key, plain) || !Eat(':')) return false;
            }
            if (!Skip()) return false;
            if (Eat(',')) continue;
            if (Eat(close)) break;
            return false;
          }
        }
        --depth_;
        return true;
      }
      case '"': {
        std::string_view inner;
        bool plain = false;
        return String(inner, plain);
      }
      case 't':
        return Literal("true");
      case 'f':
        return Literal("false");
      case 'n':
        return Literal("null");
      default: {
        std::string_view digits;
        return (c == '-' || (c >= '0' && c <= '9')) && Number(digits);
      }
    }
  }
  // Steps into an object or array; false past the depth bound.
  bool Enter() {
    if (++depth_ > kMaxDepth) return false;
    ++pos_;
    return true;
  }
  void Leave() { --depth_; }

 private:
  std::string_view s_;
  size_t pos_ = 0;
  int depth_ = 0;
};

template <bool kStore, class T>
bool Read(Cursor& c, T* out, std::span<const SkimPart> parts);

// Whether two member keys are equal; keys are short, so a byte loop beats
// a call to memcmp.
inline bool SameKey(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (a[i] != b[i]) return false;
  return true;
}

template <Record T>
struct Fields {
  static constexpr auto kFields = JsonFields(Tag<T>{});
  static constexpr size_t kCount = kFieldCount<std::remove_const_t<decltype(kFields)>>;
  static constexpr auto kKeys = ApplyFields(
      [](const auto&... f) { return std::array<std::string_view, kCount>{f.key...}; }, kFields);
  // Find takes the first exact match from wherever it starts.
  static constexpr bool kUniqueKeys = [] {
    for (size_t i = 0; i < kCount; ++i)
      for (size_t j = i + 1; j < kCount; ++j)
        if (kKeys[i] == kKeys[j]) return false;
    return true;
  }();
  static_assert(kUniqueKeys, "a record maps two members to one key");

#if defined(__SSE2__)
  // Each key of fewer than sixteen bytes, padded with zeros, and each key's
  // size (16 for the longer ones, which FindShort never meets).
  static constexpr auto kShortKeys = [] {
    std::array<std::array<char, 16>, kCount> keys{};
    for (size_t i = 0; i < kCount; ++i)
      for (size_t k = 0; k < kKeys[i].size() && kKeys[i].size() < 16; ++k) keys[i][k] = kKeys[i][k];
    return keys;
  }();
  static constexpr auto kKeySizes = [] {
    std::array<uint8_t, kCount> sizes{};
    for (size_t i = 0; i < kCount; ++i) sizes[i] = static_cast<uint8_t>(kKeys[i].size() < 16 ? kKeys[i].size() : 16);
    return sizes;
  }();
  // Find of a key read by Cursor::ShortString: `bytes` starts with its
  // `key.size()` bytes.
  static size_t FindShort(__m128i bytes, std::string_view key, size_t hint) {
    const auto size = static_cast<unsigned>(key.size());
    const unsigned want = (1u << size) - 1;
    auto same = [&](size_t i) {
      if (kKeySizes[i] != size) return false;
      const __m128i k = _mm_loadu_si128(reinterpret_cast<const __m128i*>(kShortKeys[i].data()));
      return (static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(bytes, k))) & want) == want;
    };
    for (size_t i = hint; i < kCount; ++i) {
      if (same(i)) return i;
    }
    for (size_t i = 0; i < hint && i < kCount; ++i) {
      if (same(i)) return i;
    }
    for (size_t i = 0; i < kCount; ++i) {
      if (detail::EqualFoldKey(kKeys[i], key)) return kCount + 1;
    }
    return kCount;
  }
#endif

  // The member of `key` by exact match, looked for from `hint` on first
  // (members are written in their declared order, the empty ones left
  // out, so the next one written is mostly a few places on); kCount when
  // none has it, kCount + 1 when one has it under another case (which the
  // skim leaves to the full decoder).
  static size_t Find(std::string_view key, size_t hint) {
    for (size_t i = hint; i < kCount; ++i) {
      if (SameKey(kKeys[i], key)) return i;
    }
    for (size_t i = 0; i < hint && i < kCount; ++i) {
      if (SameKey(kKeys[i], key)) return i;
    }
    for (size_t i = 0; i < kCount; ++i) {
      if (detail::EqualFoldKey(kKeys[i], key)) return kCount + 1;
    }
    return kCount;
  }

  using Reader = bool (*)(Cursor& c, T* out, bool store, std::span<const SkimPart> parts);
  template <bool kStore, size_t I>
  static bool ReadMember(Cursor& c, T* out, bool store, std::span<const SkimPart> parts) {
    using M = std::remove_cvref_t<decltype(std::declval<T&>().*(FieldAt<I>(kFields).member))>;
    if constexpr (kStore) {
      if (store) return Read<true, M>(c, &(out->*(FieldAt<I>(kFields).member)), parts);
    }
    return Read<false, M>(c, nullptr, {});
  }
  template <bool kStore, size_t... I>
  static constexpr std::array<Reader, kCount> MakeReaders(std::index_sequence<I...>) {
    return {&ReadMember<kStore, I>...};
  }
  template <bool kStore>
  static constexpr std::array<Reader, kCount> kReaders = MakeReaders<kStore>(std::make_index_sequence<kCount>{});

  // Which members `parts` decodes, and with which parts of their own; found
  // once per list of parts and thread.
  struct Plan {
    const SkimPart* of = nullptr;
    size_t size = 0;
    std::array<const SkimPart*, kCount> part{};
  };
  static const Plan& PlanOf(std::span<const SkimPart> parts) {
    thread_local Plan plan;
    if (plan.of != parts.data() || plan.size != parts.size()) {
      plan.of = parts.data();
      plan.size = parts.size();
      for (size_t i = 0; i < kCount; ++i) {
        plan.part[i] = nullptr;
        for (const SkimPart& p : parts) {
          if (p.key == kKeys[i]) plan.part[i] = &p;
        }
      }
    }
    return plan;
  }
};

template <bool kStore, Record T>
bool ReadRecord(Cursor& c, T* out, std::span<const SkimPart> parts) {
  using F = Fields<T>;
  if (c.Peek() == 'n') return c.Literal("null");
  if (c.Peek() != '{' || !c.Enter()) return false;
  const typename F::Plan* plan = kStore && !parts.empty() ? &F::PlanOf(parts) : nullptr;
  // A member met twice is left to the full decoder, which folds repeats.
  static_assert(F::kCount <= 64, "a record of more than 64 members");
  uint64_t seen = 0;
  size_t hint = 0;
  if (!c.Eat('}')) {
    for (;;) {
      if (c.Peek() != '"') return false;
      size_t index = F::kCount;
#if defined(__SSE2__)
      __m128i bytes;
      unsigned size = 0;
      if (c.ShortString(bytes, size)) {
        index = F::FindShort(bytes, c.text().substr(c.pos() - size - 1, size), hint);
      } else
#endif
      {
        std::string_view key;
        bool plain = false;
        if (!c.LongString(key, plain) || !plain) return false;
        index = F::Find(key, hint);
      }
      if (!c.Eat(':') || index > F::kCount) return false;
      if (index == F::kCount) {
        if (!c.Skip()) return false;
      } else {
        if (seen & (uint64_t{1} << index)) return false;
        seen |= uint64_t{1} << index;
        hint = index + 1;
        bool store = kStore;
        std::span<const SkimPart> sub;
        if (plan != nullptr) {
          const SkimPart* p = plan->part[index];
          store = p != nullptr;
          if (p != nullptr) sub = p->parts;
        }
        if (!F::template kReaders<kStore>[index](c, out, store, sub)) return false;
      }
      if (c.Eat(',')) continue;
      if (c.Eat('}')) break;
      return false;
    }
  }
  c.Leave();
  return true;
}

// A value of a free-form map decoded for `parts` (see SkimPart).
inline bool ReadReducedValue(Cursor& c, Value& out, std::span<const SkimPart> parts) {
  const char next = c.Peek();
  if (next == '"') {
    std::string text;
    if (!c.Text(text)) return false;
    out = Value::String(std::move(text));
    return true;
  }
  if (next != '{') {
    out = Value();
    return c.Skip();
  }
  if (!c.Enter()) return false;
  std::vector<Member> kept;
  if (!c.Eat('}')) {
    for (;;) {
      std::string_view key;
      bool plain = false;
      if (c.Peek() != '"' || !c.String(key, plain) || !plain || !c.Eat(':')) return false;
      bool wanted = false;
      for (const SkimPart& p : parts) wanted = wanted || SameKey(p.key, key);
      if (wanted) {
        // A repeated member is left to the full decoder, which folds repeats.
        for (const Member& m : kept)
          if (m.key == key) return false;
      }
      if (wanted && c.Peek() == '"') {
        std::string text;
        if (!c.Text(text)) return false;
        kept.push_back({std::string(key), Value::String(std::move(text))});
      } else {
        c.Space();
        const size_t start = c.pos();
        if (!c.Skip()) return false;
        if (wanted) {
          auto v = Parse(c.text().substr(start, c.pos() - start));
          if (!v) return false;
          kept.push_back({std::string(key), std::move(*v)});
        }
      }
      if (c.Eat(',')) continue;
      if (c.Eat('}')) break;
      return false;
    }
  }
  c.Leave();
  out = Value::Object(std::move(kept));
  return true;
}

// Reads one value of type T as DecodeFrom would (into *out with kStore),
// or checks that it would decode (without); false for anything the skim
// does not settle, a decode failure among them.
template <bool kStore, class T>
bool Read(Cursor& c, T* out, std::span<const SkimPart> parts) {
  const char next = c.Peek();
  if constexpr (detail::kIsText<T>) {
    if (next == 'n') return c.Literal("null");
    if (next != '"') return false;
    if constexpr (kStore && std::is_same_v<T, std::string>) {
      return c.Text(*out);
    } else if constexpr (kStore) {
      std::string text;
      if (!c.Text(text)) return false;
      *out = std::move(text);
      return true;
    } else {
      std::string_view inner;
      bool plain = false;
      return c.String(inner, plain);
    }
  } else if constexpr (std::is_same_v<T, bool>) {
    if (next == 'n') return c.Literal("null");
    if (next == 't') {
      if (!c.Literal("true")) return false;
      if constexpr (kStore) *out = true;
      return true;
    }
    if (next == 'f') {
      if (!c.Literal("false")) return false;
      if constexpr (kStore) *out = false;
      return true;
    }
    return false;
  } else if constexpr (detail::kIsInteger<T> || std::is_floating_point_v<T>) {
    if (next == 'n') return c.Literal("null");
    std::string_view digits;
    if (!(next == '-' || (next >= '0' && next <= '9')) || !c.Number(digits)) return false;
    // As Value's AsDouble, AsInt64 and AsUint64 read the number's text.
    const char* end = digits.data() + digits.size();
    if constexpr (std::is_floating_point_v<T>) {
      double d = 0;
      auto [at, ec] = std::from_chars(digits.data(), end, d);
      if (ec != std::errc() || at != end) return false;
      if constexpr (kStore) *out = static_cast<T>(d);
    } else {
      if (digits.find_first_of(".eE") != std::string_view::npos) return false;
      using Wide = std::conditional_t<std::is_signed_v<T>, int64_t, uint64_t>;
      if constexpr (!std::is_signed_v<T>) {
        if (digits[0] == '-') return false;
      }
      Wide n = 0;
      auto [at, ec] = std::from_chars(digits.data(), end, n);
      if (ec != std::errc() || at != end) return false;
      if (!std::in_range<T>(n)) return false;
      if constexpr (kStore) *out = static_cast<T>(n);
    }
    return true;
  } else if constexpr (detail::IsOptional<T>::value) {
    if (next == 'n') {
      if (!c.Literal("null")) return false;
      if constexpr (kStore) out->reset();
      return true;
    }
    if constexpr (kStore) {
      if (!out->has_value()) out->emplace();
      return Read<true>(c, &**out, parts);
    } else {
      return Read<false, std::remove_cvref_t<decltype(**out)>>(c, nullptr, {});
    }
  } else if constexpr (detail::IsVector<T>::value) {
    if (next == 'n') {
      if (!c.Literal("null")) return false;
      if constexpr (kStore) out->clear();
      return true;
    }
    if (next != '[' || !c.Enter()) return false;
    if constexpr (kStore) out->clear();
    if (!c.Eat(']')) {
      for (;;) {
        if constexpr (kStore) {
          if (!Read<true>(c, &out->emplace_back(), {})) return false;
        } else {
          if (!Read<false, typename T::value_type>(c, nullptr, {})) return false;
        }
        if (c.Eat(',')) continue;
        if (c.Eat(']')) break;
        return false;
      }
    }
    c.Leave();
    return true;
  } else if constexpr (detail::IsMap<T>::value) {
    if (next == 'n') {
      if (!c.Literal("null")) return false;
      if constexpr (kStore) out->clear();
      return true;
    }
    if (next != '{' || !c.Enter()) return false;
    if (!c.Eat('}')) {
      for (;;) {
        if (c.Peek() != '"') return false;
        if constexpr (kStore) {
          std::string key;
          if (!c.Text(key) || !c.Eat(':')) return false;
          // A repeated key is left to the full decoder, which folds repeats.
          auto [it, fresh] = out->try_emplace(std::move(key));
          if (!fresh) return false;
          if constexpr (std::is_same_v<typename T::mapped_type, Value>) {
            if (!parts.empty()) {
              if (!ReadReducedValue(c, it->second, parts)) return false;
              if (c.Eat(',')) continue;
              if (c.Eat('}')) break;
              return false;
            }
          }
          if (!Read<true>(c, &it->second, {})) return false;
        } else {
          std::string_view key;
          bool plain = false;
          if (!c.String(key, plain) || !c.Eat(':')) return false;
          if (!Read<false, typename T::mapped_type>(c, nullptr, {})) return false;
        }
        if (c.Eat(',')) continue;
        if (c.Eat('}')) break;
        return false;
      }
    }
    c.Leave();
    return true;
  } else if constexpr (std::is_same_v<T, Value>) {
    c.Space();
    const size_t start = c.pos();
    if (!c.Skip()) return false;
    if constexpr (kStore) {
      auto v = Parse(c.text().substr(start, c.pos() - start));
      if (!v) return false;
      *out = std::move(*v);
    }
    return true;
  } else {
    static_assert(Record<T>, "type has no JSON mapping");
    return ReadRecord<kStore>(c, out, parts);
  }
}

}  // namespace skim_detail

// Decodes the members of the object `text` that `parts` names (every member
// when it is empty) into `out`, as Unmarshal would, and checks that the
// others would decode, without building them. False when the skim cannot
// tell: the text does not decode, or it holds what only the full decoder
// settles (a repeated member, a key written with escapes or in another
// case, very deep nesting, a top level that is not an object). After false
// `out` is partly written: decode afresh with Unmarshal.
template <Record T>
bool SkimDecode(std::string_view text, T& out, std::span<const SkimPart> parts) {
  skim_detail::Cursor c(text);
  if (c.Peek() != '{') return false;
  if (!skim_detail::ReadRecord<true>(c, &out, parts)) return false;
  return c.AtEnd();
}

}  // namespace wispen::json
