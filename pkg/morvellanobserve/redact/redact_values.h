// Whether a credential match stays untouched, what replaces it and up to
// where: command substitutions in values, quoted tails of shell words, AWS
// secrets that follow an access key id, URL passwords with further at signs,
// and the end of secret labels. Pure functions over a text and positions.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "lib/regex/regex.h"
#include "pkg/morvellanobserve/redact/redact_rules.h"

namespace wispen::morvellanobserve {

// The result of `substitution`.
struct substitutionResult {
  bool whole = false;  // the value is one command substitution: keep the match
  int from = -1;       // where the swallowed tail begins
  int tail = -1;       // the tail's end
  int replaceEnd = -1; // how far the replacement reaches; -1: the match's end
};

substitutionResult substitution(valueKind kind, std::string_view text,
                                const regex::Regex& pattern, const regex::Match& m, int group);
substitutionResult unquotedSubstitution(std::string_view text, const regex::Regex& pattern,
                                        const regex::Match& m, int group);
// The position after the ')' that closes the substitution opened at `p`
// ('$'), or -1 (bounded to 1024 bytes and one line).
int substitutionEnd(std::string_view text, size_t p);
// `p` plus the length of the match of group `group`'s own sub-pattern
// anchored at `p`.
int valueReadEnd(std::string_view text, const regex::Regex& pattern, int group, size_t p);
// "^(?:" + the group's sub-pattern + ")", cached per (pattern, group); a
// missing group is fatal.
const regex::Regex& valuePattern(const std::string& pattern, int group);

bool isSubstitutionOpening(std::string_view word);
bool isWholeSubstitution(std::string_view text);
bool endsShellWord(std::string_view text, size_t p);
bool closesParameterExpansion(std::string_view text, size_t vs, size_t e);

struct lineQuoteState {
  char open = 0;  // 0, '"' or '\''
  int parity = 0; // escaped double quotes seen outside single quotes, mod 2
  bool told = false;
};
lineQuoteState lineQuote(std::string_view text, size_t p);
int valueTail(std::string_view text, size_t p);
int reopenedTail(std::string_view text, size_t q);
std::string quotesOf(std::string_view text);
size_t redactUnquotedEnd(std::string_view text, size_t p, std::string_view stops);

std::pair<std::string, int> awsPairRunsOn(const redactionRule& rule, std::string_view text,
                                          const regex::Match& m);
std::pair<std::string, int> urlRunningOn(const redactionRule& rule, std::string_view text,
                                         const regex::Match& m);
int awsPairTailEnd(std::string_view text, size_t a, size_t b);
std::pair<int, int> awsPairAt(std::string_view text, size_t p);
int urlRunsOn(std::string_view text, const regex::Match& m);

bool labelEndsAt(std::string_view text);
bool keptLabel(std::string_view text, size_t p);
// Whether the bare value text[value_start, value_end) is itself the name of
// a secret with an assignment operator after it ("credential: api_key = x"):
// label bytes only, whose last part (after its last '_', '-' or '.') is a
// secret word. It names a secret rather than being one, and the assignment
// it opens is what is redacted.
bool labelledValue(std::string_view text, size_t value_start, size_t value_end);

// Whether match `m` of `rule` stays untouched.
bool keeps(const redactionRule& rule, std::string_view text, const regex::Regex& pattern,
           const regex::Match& m);
// The replacement template and the end up to which it replaces.
std::pair<std::string, int> replacing(const redactionRule& rule, std::string_view text,
                                      const regex::Regex& pattern, const regex::Match& m);

}  // namespace wispen::morvellanobserve
