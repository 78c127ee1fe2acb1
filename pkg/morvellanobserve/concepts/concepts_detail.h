// Private parts of the concept catalogs: parsed path and command patterns,
// their matchers and the regular expressions written from them. Tests of
// this folder include it; nothing else should.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "lib/errors/errors.h"
#include "pkg/morvellanobserve/concepts/concepts.h"

namespace wispen::morvellanobserve::concepts::detail {

// One piece of a pattern component or a command word: a star (`*`), a
// literal run, or a group of alternatives (each a list of literal and star
// items, possibly empty).
struct Item {
  bool star = false;
  std::string lit;     // as written
  std::string folded;  // Fold(lit)
  std::vector<std::vector<Item>> alts;
  bool IsGroup() const { return !alts.empty(); }
  bool IsLiteral() const { return !star && alts.empty(); }
};

// One component of a path pattern: `**` (any number of non-empty
// directories) or a list of items.
struct Component {
  bool any = false;
  std::vector<Item> items;
};

// A parsed path pattern.
struct PathPattern {
  std::string source;
  std::vector<Component> parts;  // without a trailing **
  bool under = false;            // the pattern ended in /**
};

// A compiled command pattern.
struct CommandPattern {
  std::vector<Item> name;
  std::vector<std::vector<Item>> words;
  std::string short_opts;  // one character each
  std::vector<std::vector<Item>> long_opts;
};

// The compiled parts of a store.
struct StoreParts {
  std::vector<PathPattern> match;
  std::vector<PathPattern> exclude;
  std::vector<CommandPattern> commands;
  std::vector<std::string> names;
};

// Every character replaced by the smallest member of its simple case-folding
// orbit (ASCII letters become capitals); invalid bytes become U+FFFD.
std::string Fold(std::string_view text);

// "'?'", "'\\'", "'\t'": one byte quoted as a character.
std::string QuoteChar(unsigned char c);

Result<std::vector<Item>> ParseItems(std::string_view text, bool top);
Result<PathPattern> ParsePattern(std::string_view text);
// The folded components of a path, cut at every / and \ (empty ones kept).
std::vector<std::string> SplitPath(std::string_view path);

// Whole-text match of items against a folded text. Runs as a byte automaton
// over the items, so its time is bounded by items times text length.
bool MatchItems(const std::vector<Item>& items, std::string_view folded);
// The lengths of the prefixes of `folded` that the items match whole.
std::vector<size_t> MatchPrefixes(const std::vector<Item>& items, std::string_view folded);
// Whole match of pattern components against path components.
bool MatchComponents(const std::vector<Component>& parts, const std::vector<std::string>& comps);
// Whether the pattern names the path's last components (or, with `under`,
// components followed by at least one more).
bool MatchesComponents(const PathPattern& p, const std::vector<std::string>& comps);

void WriteItems(std::string& out, const std::vector<Item>& items, std::string_view star_class);
std::string PathRegex(const PathPattern& p);
std::string PatternsRegex(const std::vector<const PathPattern*>& patterns);
bool UndottedName(const PathPattern& p);
std::string MentionRegex(const PathPattern& p);
std::string MentionsRegex(const std::vector<const PathPattern*>& patterns);

Result<std::vector<Item>> ParseWord(std::string_view text);
Result<CommandPattern> ParseCommandMatch(const CommandMatch& m);
bool CommandMatches(const CommandPattern& p, std::string_view name,
                    const std::vector<std::string>& args);
CommandTerm Term(const CommandPattern& p);
std::string WriteOptions(std::string_view short_opts, const std::vector<std::vector<Item>>& long_opts,
                         std::string_view star_class, bool case_insensitive);
std::string RedactedRegex(const CommandPattern& p);
bool Alphanumeric(const std::vector<Item>& items);

// Store names (names.cc).
std::vector<std::string> PatternNames(const PathPattern& p);
std::vector<std::string> CommandNames(const CommandPattern& p);
void NameStores(std::vector<Store>& stores);
std::string PlainExpression(std::string_view expr);

// The quoted CEL string literal and KQL verbatim string of a text.
std::string CelQuote(std::string_view s);
std::string KqlQuote(std::string_view s);

}  // namespace wispen::morvellanobserve::concepts::detail
