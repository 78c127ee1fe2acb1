// Replacement of recurring secret values: every occurrence of a set of
// captured literals in a text is replaced, the longest literal winning at each
// position, in time linear in the text for long literals.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace wispen::morvellanobserve {

// Replaces, from left to right, the longest of `literals` that starts at each
// position with `replacement`; matches never overlap. `literals` is non-empty
// and ordered longest first. Returns the text unchanged when nothing matches.
std::string replaceLiterals(std::string_view text, const std::vector<std::string>& literals,
                            std::string_view replacement);

// The single-literal form (prefix-function matcher); an empty literal
// replaces nothing.
std::string replaceLiteral(std::string_view text, std::string_view literal,
                           std::string_view replacement);

// An Aho-Corasick automaton over the reversed literals: reading a text
// backwards yields the longest literal that starts at each position.
class literalFinder {
 public:
  int32_t add(int32_t node, uint8_t byte);
  // The child of `node` on `byte`, or -1; the root answers 0 for a missing byte.
  int32_t next(int32_t node, uint8_t byte) const;
  // The automaton's next node, following failure links.
  int32_t step(int32_t node, uint8_t byte) const;
  // For each p in [f, e): out[p - f] = length of the longest literal starting at p.
  void longestIn(std::string_view text, std::vector<int32_t>& out, size_t f, size_t e) const;
  std::string replace(std::string_view text, std::string_view replacement) const;
  int32_t maxLen() const { return maxLen_; }

 private:
  friend literalFinder newLiteralFinder(const std::vector<std::string>& literals);
  int32_t root_[256] = {};
  std::vector<uint8_t> label_{0};
  std::vector<int32_t> child_{0}, sibling_{0}, fanout_{0}, fail_{0}, longest_{0};
  std::unordered_map<int64_t, int32_t> wide_;
  int32_t maxLen_ = 0;
};

literalFinder newLiteralFinder(const std::vector<std::string>& literals);

// The literals of at least 8 bytes found by their first eight bytes: a bit
// filter and a hash table give, at each position, the literals that can
// start there, longest first, so a lookup costs a load and a probe whatever
// the literals' number and alphabet. Shorter literals are ignored.
class prefixTable {
 public:
  explicit prefixTable(std::vector<std::string> literals);
  // The first position at or after `p` where a literal starts, with the
  // length of the longest one there in `len`; the text's size (and len 0)
  // when none does. Reads four bytes at every fourth position: a literal's
  // start is only probed where an aligned four bytes of the text can be four
  // of its first eight.
  size_t nextAt(std::string_view text, size_t p, size_t& len) const;
  // The literals, in the order they were given.
  const std::vector<std::string>& literals() const { return literals_; }
  // The length of the longest literal that starts at `p` (0 when none).
  size_t longestAt(std::string_view text, size_t p) const {
    if (p + 8 > text.size()) return 0;
    uint64_t k = Prefix(text.data() + p);
    uint64_t h = k * kMul;
    if (!Maybe(h)) return 0;
    return Probe(text, p, k, h);
  }

 private:
  size_t Probe(std::string_view text, size_t p, uint64_t k, uint64_t h) const;
  static constexpr uint64_t kMul = 0x9E3779B97F4A7C15ull;
  static uint64_t Prefix(const char* p) {
    uint64_t k;
    __builtin_memcpy(&k, p, 8);
    return k;
  }
  // Two bits of a 262,144-bit filter (32 KiB, so it stays in the nearest
  // cache) per prefix: with thousands of literals few positions get past it.
  static constexpr int kFilterBits = 18;
  static size_t Bit1(uint64_t h) { return static_cast<size_t>(h >> (64 - kFilterBits)); }
  static size_t Bit2(uint64_t h) {
    return static_cast<size_t>(h >> 20) & ((size_t{1} << kFilterBits) - 1);
  }
  bool Maybe(uint64_t h) const {
    size_t a = Bit1(h), b = Bit2(h);
    return (filter_[a >> 6] >> (a & 63) & 1) && (filter_[b >> 6] >> (b & 63) & 1);
  }
  std::vector<std::string> literals_;
  int bits_ = 4;
  std::vector<uint64_t> keys_;
  std::vector<int32_t> head_, next_;
  std::vector<uint64_t> filter_;
  // One bit per hashed four-byte run found at offsets 0 to 3 of a literal.
  static constexpr int kGramBits = 16;
  static size_t GramBit(uint32_t g) {
    return static_cast<size_t>((uint64_t{g} * kMul) >> (64 - kGramBits));
  }
  bool GramMaybe(uint32_t g) const {
    size_t b = GramBit(g);
    return (grams_[b >> 6] >> (b & 63)) & 1;
  }
  std::vector<uint64_t> grams_;
};

// The longest captured value starting at a position, computed over a window
// that moves forward with the queries.
class copyIndex {
 public:
  explicit copyIndex(std::vector<std::string> values) : values_(std::move(values)) {}
  // A fresh index (empty window) over the same values, sharing this one's
  // finder, so a text cut into parts builds the finder once.
  std::unique_ptr<copyIndex> sibling();
  // The finder over the values, built on first use; for values not all of
  // 8 bytes or more (the prefix table serves those, and takes them over once
  // maxLen() has built it).
  const literalFinder& built();
  // The longest value's length. Values all of at least 8 bytes are looked up
  // through a prefix table instead of the finder's window.
  int32_t maxLen();
  // The length of the longest value that starts at `i` (0 when none); `end`
  // bounds how far the window is extended at least.
  int32_t longestAt(std::string_view text, size_t i, size_t end);
  // The prefix table over the values when all are at least 8 bytes long
  // (built on first use and shared with siblings), else null.
  const prefixTable* prefixes() {
    maxLen();
    return table_.get();
  }
  // The values the index was made of, in their order. Values all of at
  // least 8 bytes are handed to the prefix table first, so the reference
  // stays good for the index's life.
  const std::vector<std::string>& values() {
    TakeTable();
    return table_ ? table_->literals() : values_;
  }
  // Forgets the window (after the text changed); the finder stays.
  void Reset() {
    lo_ = 0;
    at_.clear();
  }
  size_t lo() const { return lo_; }
  size_t windowSize() const { return at_.size(); }

 private:
  // Builds the prefix table, which takes the values over, when none is
  // built yet and the values are all at least 8 bytes long.
  void TakeTable();
  std::vector<std::string> values_;
  std::shared_ptr<const literalFinder> finder_;
  std::shared_ptr<const prefixTable> table_;
  int32_t max_len_ = 0;
  size_t lo_ = 0;
  std::vector<int32_t> at_;
};

}  // namespace wispen::morvellanobserve
