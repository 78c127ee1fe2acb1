// Bash brace expansion over the parts of a parsed word: alternatives
// ("a{b,c}d") and sequences ("{1..10..2}", "{a..e}", "{01..10}"), the first
// expression varying slowest. Quoted text, escaped bytes and expansions never
// form braces. Counts are computed with overflow-safe arithmetic and refused
// before any word is built.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "lib/shell/ast.h"

namespace wispen::shell {

// The most elements one brace expression may produce.
inline constexpr uint64_t kMaxBraceElements = 16384;

// One piece of an expanded word: an original part of the word (`node` set),
// or unquoted literal text as written (backslashes kept) that the expansion
// produced or kept.
struct BracePart {
  const Node* node = nullptr;
  std::string lit;
};
using BraceWord = std::vector<BracePart>;

struct BraceExpansion {
  std::vector<BraceWord> words;
  // One expression would produce more than kMaxBraceElements words, or the
  // word as a whole more than the caller's limit; `words` is then empty.
  bool too_many = false;
  // The number of words the expansion produces (saturating), also when
  // `too_many` is set.
  uint64_t count = 0;
};

// True when `word` holds at least one brace expression.
bool HasBraceExpr(const Word& word);

// Expands `word`. When it would produce more than `max_words` words, nothing
// is built and `too_many` is set.
BraceExpansion ExpandBraces(const Word& word, uint64_t max_words);

}  // namespace wispen::shell
