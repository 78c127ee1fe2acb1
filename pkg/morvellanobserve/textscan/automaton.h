// Case-insensitive literal search: the canonical case form of text, and an
// automaton that finds many canonical literals in one pass. Pure computation;
// a built automaton never changes and may be read by any number of threads.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "lib/unicode/unicode.h"

namespace wispen::morvellanobserve::textscan {

// The canonical character: ASCII a-z become A-Z, other ASCII stays, and from
// 128 up the smallest member of the character's simple case-folding orbit.
char32_t CanonRune(char32_t r);
// The canonical characters of a list, as UTF-8.
std::string CanonRunes(const std::vector<char32_t>& runes);
// The canonical form of a text: same number of characters, each invalid byte
// written as U+FFFD. Pure ASCII is converted without decoding.
std::string Canon(std::string_view text);

// A bit set over literal ids: bit id is bit (id % 64) of word id / 64.
using BitSet = std::span<uint64_t>;

// An Aho-Corasick automaton over canonical literals, stored as a complete
// transition table over byte classes: no failure links are left to follow at
// scan time. Lower-case ASCII letters in a text move it like the upper-case
// letters of the literals.
class Automaton {
 public:
  Automaton();

  // The number of literals; ids are their positions in the build list.
  size_t N() const { return static_cast<size_t>(n_); }

  // Sets the bit of every literal found in `text`; `bits` holds at least
  // ceil(N() / 64) words and is never cleared. With `ascii_only` it stops at
  // the first byte of 0x80 or more and returns false (leaving set what it set
  // so far); otherwise it returns true.
  bool Read(std::string_view text, bool ascii_only, BitSet bits) const;

  // Calls `hit(id, end)` for every occurrence of every literal in text
  // order; `end` is the offset just after the character that completed the
  // occurrence. Non-ASCII characters are canonicalised one at a time (an
  // invalid byte read as U+FFFD of width 1).
  template <class Fn>
  void Hits(std::string_view text, Fn&& hit) const {
    int32_t s = 0;
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    for (size_t i = 0; i < text.size();) {
      unsigned char b = p[i];
      if (b < 0x80) {
        s = Step(s, b);
        ++i;
        if (s < 0) s = Report(s, i, hit);
        continue;
      }
      unicode::Decoded d = unicode::DecodeRune(text, i);
      char enc[4];
      size_t n = Encode(CanonRune(d.rune), enc);
      size_t end = i + static_cast<size_t>(d.width);
      for (size_t k = 0; k < n; ++k) {
        s = Step(s, static_cast<unsigned char>(enc[k]));
        if (s < 0) s = Report(s, end, hit);
      }
      i = end;
    }
  }

  // `Read` with the ASCII-only flag and, when it stops early, one `Hits`
  // pass that sets the bit of every hit: the result of one `Hits` pass.
  void ReadAny(std::string_view text, BitSet bits) const;

 private:
  friend Automaton BuildAutomaton(const std::vector<std::string>& literals);

  // The scan walks `step_`, a copy of the table whose entries are row
  // offsets (state x classes), negated and less one when literals end in
  // the target state, so that one byte costs one add and one load.
  int32_t Step(int32_t s, unsigned char b) const {
    return step_[static_cast<size_t>(s) + class_[b]];
  }
  // Reports the literals ending in the state of the flagged entry `v` and
  // returns the state's row offset.
  template <class Fn>
  int32_t Report(int32_t v, size_t end, Fn& hit) const {
    int32_t row = ~v;
    auto state = static_cast<size_t>(row / classes_);
    for (int32_t k = first_[state]; k < first_[state + 1]; ++k)
      hit(found_[static_cast<size_t>(k)], end);
    return row;
  }
  static size_t Encode(char32_t r, char* out);

  int32_t n_ = 0;
  int32_t classes_ = 1;
  uint16_t class_[256] = {};
  std::vector<int32_t> next_;
  std::vector<uint8_t> ends_;
  std::vector<int32_t> first_;
  std::vector<uint32_t> found_;
  std::vector<int32_t> step_;
};

// Builds the automaton over non-empty canonical literals; duplicates keep
// their own ids.
Automaton BuildAutomaton(const std::vector<std::string>& literals);

}  // namespace wispen::morvellanobserve::textscan
