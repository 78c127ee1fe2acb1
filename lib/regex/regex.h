// Regular expressions with RE2 syntax and semantics: leftmost-first matching
// in time linear in the text, capture groups (named with (?P<name>) or
// (?<name>)), scoped flags, Unicode classes and simple case folding. Text is
// read as UTF-8 with each invalid byte taken as U+FFFD of width 1. The parse
// tree and compiled program are exposed (syntax.h). Knows nothing of wispen.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lib/errors/errors.h"
#include "lib/regex/syntax.h"

namespace wispen::regex {

namespace detail {
struct Impl;
}

enum class Anchor {
  kUnanchored,  // the match may start anywhere at or after the position
  kAnchorStart, // the match must start at the position
};

// Match positions: pairs (start, end) per group, group 0 the whole match;
// -1 for a group that did not take part.
using Match = std::vector<int>;

// A compiled expression. Cheap to copy (shared, immutable) and safe to use
// from any number of threads at once.
class Regex {
 public:
  // Compiles `pattern` with the Perl flags (RE2's defaults). The error reads
  // like "missing closing ): `(abc`".
  static Result<Regex> Compile(std::string_view pattern);
  // Compiles with explicit parse flags.
  static Result<Regex> Compile(std::string_view pattern, syntax::Flags flags);

  // The source text.
  const std::string& String() const;
  // The parse tree as parsed (before simplification).
  const syntax::Regexp& Tree() const;
  // The compiled program.
  const syntax::Prog& Program() const;

  // Number of capture groups (not counting the whole match).
  int NumSubexp() const;
  // Group names by index; index 0 and unnamed groups are "".
  const std::vector<std::string>& SubexpNames() const;
  // The index of the first group with that name, or -1.
  int SubexpIndex(std::string_view name) const;
  // The literal text every match starts with, and whether it is the whole
  // expression.
  std::string LiteralPrefix(bool* complete) const;

  // Whether the text contains a match.
  bool MatchString(std::string_view text) const;

  // The leftmost-first match whose start is at or after `pos`. The text
  // before `pos` is context only: it decides \b, \B and ^ in multi-line mode
  // at `pos`, while \A never matches past position 0. Fills `m` with
  // 2 * (NumSubexp() + 1) positions into `text`. `pos` past the end finds
  // nothing.
  bool FindAt(std::string_view text, size_t pos, Match* m,
              Anchor anchor = Anchor::kUnanchored) const;

  // Start and end of the leftmost match, or nullopt.
  std::optional<std::pair<int, int>> FindIndex(std::string_view text) const;
  // The leftmost match with groups, or an empty vector.
  Match FindSubmatchIndex(std::string_view text) const;
  // Successive non-overlapping matches; an empty match right after the
  // previous match is skipped. `n` < 0 means all.
  std::vector<Match> FindAllSubmatchIndex(std::string_view text, int n = -1) const;

  // Appends `tmpl` to `dst` with $1, ${1}, $name and ${name} replaced by the
  // groups of `m` in `src` ($$ is a dollar; a name is the longest run of
  // letters, digits and underscores; an unknown or unset group is empty; a
  // malformed reference is kept as text).
  void Expand(std::string& dst, std::string_view tmpl, std::string_view src, const Match& m) const;

  // Every match replaced by `repl` expanded as in Expand.
  std::string ReplaceAll(std::string_view src, std::string_view repl) const;
  // Every match replaced by `repl` as it stands.
  std::string ReplaceAllLiteral(std::string_view src, std::string_view repl) const;
  // Every match replaced by what `fn` appends for it.
  std::string ReplaceAllFunc(std::string_view src,
                             const std::function<void(std::string& dst, const Match& m)>& fn) const;

 private:
  explicit Regex(std::shared_ptr<const detail::Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<const detail::Impl> impl_;
};

// The text with every metacharacter escaped, so it matches itself.
std::string QuoteMeta(std::string_view s);

}  // namespace wispen::regex
