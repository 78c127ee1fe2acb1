// The syntax layer of the regular-expression engine: the parse tree of a
// pattern (RE2 syntax), its simplified form and the compiled instruction
// program that the matchers run. Exposed so that callers can walk a pattern
// for literal needles and prefixes, or drive a program with their own machine.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "lib/errors/errors.h"

namespace wispen::regex::syntax {

// Parse flags. kPerl is the default for patterns of this system.
using Flags = uint16_t;
inline constexpr Flags kFoldCase = 1 << 0;       // case-insensitive match
inline constexpr Flags kLiteral = 1 << 1;        // pattern is a literal string
inline constexpr Flags kClassNL = 1 << 2;        // negated classes may match \n
inline constexpr Flags kDotNL = 1 << 3;          // . matches \n
inline constexpr Flags kOneLine = 1 << 4;        // ^ and $ only at text edges
inline constexpr Flags kNonGreedy = 1 << 5;      // repetition operators are lazy
inline constexpr Flags kPerlX = 1 << 6;          // Perl extensions: \d, (?:, lazy ops, \A \z ...
inline constexpr Flags kUnicodeGroups = 1 << 7;  // \p{Han} and \pL
inline constexpr Flags kWasDollar = 1 << 8;      // kEndText node came from $ (internal)
inline constexpr Flags kSimple = 1 << 9;         // node is already simple (internal)
inline constexpr Flags kMatchNL = kClassNL | kDotNL;
inline constexpr Flags kPerl = kClassNL | kOneLine | kPerlX | kUnicodeGroups;
inline constexpr Flags kPOSIX = 0;

enum class Op : uint8_t {
  kNoMatch = 1,    // matches no strings
  kEmptyMatch,     // matches the empty string
  kLiteral,        // matches `rune` in sequence
  kCharClass,      // matches one rune in the ranges of `rune` (pairs lo, hi)
  kAnyCharNotNL,   // any rune but \n
  kAnyChar,        // any rune
  kBeginLine,      // empty at line start
  kEndLine,        // empty at line end
  kBeginText,      // empty at text start
  kEndText,        // empty at text end
  kWordBoundary,   // \b
  kNoWordBoundary, // \B
  kCapture,        // capture group `cap`, optionally named `name`, of sub[0]
  kStar,           // sub[0]*
  kPlus,           // sub[0]+
  kQuest,          // sub[0]?
  kRepeat,         // sub[0]{min,max}; max -1 is unbounded
  kConcat,         // sub... in sequence
  kAlternate,      // sub... leftmost-first alternatives
};

// One node of a parse tree. A tree owns its sub-nodes.
struct Regexp {
  Op op = Op::kNoMatch;
  Flags flags = 0;
  std::vector<std::unique_ptr<Regexp>> sub;
  // kLiteral: the runes; kCharClass: sorted, non-overlapping inclusive pairs.
  std::vector<char32_t> rune;
  int min = 0, max = 0;  // kRepeat
  int cap = 0;           // kCapture index, from 1
  std::string name;      // kCapture name, empty when unnamed

  // The pattern text of the tree, in a normalised form that parses back to
  // an equivalent tree.
  std::string String() const;
  // The largest capture index in the tree (0 when none).
  int MaxCap() const;
  // Names indexed by capture number (index 0 and unnamed groups are "").
  std::vector<std::string> CapNames() const;
  // A deep copy.
  std::unique_ptr<Regexp> Clone() const;
  // Structural equality.
  bool Equal(const Regexp& other) const;
};

// Parses `pattern` with `flags`. Errors read like
// "missing closing ): `(abc`"; the pattern must be valid UTF-8, repeat counts
// are at most 1000, and nesting is limited to 1000 levels.
Result<std::unique_ptr<Regexp>> Parse(std::string_view pattern, Flags flags);

// An equivalent tree without kRepeat nodes (counted repetitions expanded into
// concatenations and nested optionals) and with doubled operators collapsed.
std::unique_ptr<Regexp> Simplify(const Regexp& re);

// Empty-width conditions, as a bit set.
using EmptyOp = uint8_t;
inline constexpr EmptyOp kEmptyBeginLine = 1;
inline constexpr EmptyOp kEmptyEndLine = 2;
inline constexpr EmptyOp kEmptyBeginText = 4;
inline constexpr EmptyOp kEmptyEndText = 8;
inline constexpr EmptyOp kEmptyWordBoundary = 16;
inline constexpr EmptyOp kEmptyNoWordBoundary = 32;

// The conditions that hold between rune `before` and rune `after`
// (-1 for the text's start or end).
EmptyOp EmptyOpContext(int32_t before, int32_t after);

// An ASCII word character: letter, digit or underscore.
inline bool IsWordChar(int32_t r) {
  return (r >= 'a' && r <= 'z') || (r >= 'A' && r <= 'Z') || (r >= '0' && r <= '9') || r == '_';
}

enum class InstOp : uint8_t {
  kAlt,           // try out, then arg
  kAltMatch,      // an alternation one of whose branches is a match (never emitted)
  kCapture,       // save position in capture slot arg, then out
  kEmptyWidth,    // continue to out when the conditions in arg hold
  kMatch,         // a match
  kFail,          // no match; instruction 0 of every program
  kNop,           // continue to out
  kRune,          // one rune in the ranges `rune` (pairs; a single rune when size 1)
  kRune1,         // exactly the rune rune[0]
  kRuneAny,       // any rune
  kRuneAnyNotNL,  // any rune but \n
};

struct Inst {
  InstOp op = InstOp::kFail;
  uint32_t out = 0;
  uint32_t arg = 0;            // kAlt: second branch; kCapture: slot; kEmptyWidth: EmptyOp;
                               // kRune: flags (kFoldCase when the single rune folds)
  std::vector<char32_t> rune;  // kRune, kRune1
  // The ASCII characters a rune instruction accepts, one bit each (filled
  // by Compile), so that ASCII text costs one bit test per step.
  uint64_t ascii[2] = {0, 0};

  // Whether the rune instruction accepts `r` (false for other kinds).
  bool MatchRune(char32_t r) const {
    if (r < 128) return (ascii[r >> 6] >> (r & 63)) & 1;
    return MatchRuneSlow(r);
  }
  bool MatchRuneSlow(char32_t r) const;
};

struct Prog {
  std::vector<Inst> inst;
  uint32_t start = 0;
  // Capture slots in use: 2 * (largest capture index + 1).
  int num_cap = 2;

  // Conditions every match must satisfy at its start; 0xFF when the program
  // cannot match at all.
  EmptyOp StartCond() const;
  // The literal (case-sensitive) text every match begins with, and whether
  // the match is exactly that text.
  std::string Prefix(bool* complete) const;
  // A readable listing, one instruction per line.
  std::string Dump() const;
};

// Compiles a simplified tree into a program. Fails with "expression too
// large" past a size limit.
Result<std::unique_ptr<Prog>> Compile(const Regexp& simplified);

}  // namespace wispen::regex::syntax
