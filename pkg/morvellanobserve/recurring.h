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

// The longest captured value starting at a position, computed over a window
// that moves forward with the queries.
class copyIndex {
 public:
  explicit copyIndex(std::vector<std::string> values) : values_(std::move(values)) {}
  // The finder over the values, built on first use.
  const literalFinder& built();
  // The length of the longest value that starts at `i` (0 when none); `end`
  // bounds how far the window is extended at least.
  int32_t longestAt(std::string_view text, size_t i, size_t end);
  // Forgets the window (after the text changed); the finder stays.
  void Reset() {
    lo_ = 0;
    at_.clear();
  }
  size_t lo() const { return lo_; }
  size_t windowSize() const { return at_.size(); }

 private:
  std::vector<std::string> values_;
  std::unique_ptr<literalFinder> finder_;
  size_t lo_ = 0;
  std::vector<int32_t> at_;
};

}  // namespace wispen::morvellanobserve
