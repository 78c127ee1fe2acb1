// The credential rule table of the redaction pass: the rule record, the needle
// sets that gate each rule, the keep predicates and the ordered table of 74
// rules. Built once on first use and read-only afterwards.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lib/regex/regex.h"

namespace wispen::morvellanobserve {

// Ends the process with "morvellanobserve: " + `message` on standard error.
// Only a broken built-in table reaches it, never input text.
[[noreturn]] void redactFatal(std::string_view message);

// How a rule's value is quoted.
enum valueKind : uint8_t {
  valueNone = 0,
  valueBare = 1,
  valueDoubleQuoted = 2,
  valueSingleQuoted = 3,
};

// Where a match may begin relative to a needle hit.
enum redactStart : uint8_t {
  startAtOffset = 0,
  startAtLabel = 1,
  startAtFlag = 2,
  startAtFlagValue = 3,
  startAtScheme = 4,
  startAtParam = 5,
  startAtLine = 6,
};

enum redactShapeKind : uint8_t {
  shapeNone = 0,
  shapeToken = 1,
  shapeJWT = 2,
};

using textPredicate = bool (*)(std::string_view);

// A set of literals of which one must occur (with its neighbourhood tests)
// before a rule is tried.
struct redactNeedles {
  int id = 0;
  bool folded = false;
  std::vector<std::string> needles;
  textPredicate followedBy = nullptr;  // on the text after the needle
  textPredicate precededBy = nullptr;  // on the text before the needle
  const redactNeedles* within = nullptr;
};

struct redactionRule;

// A replacement template and the end up to which it replaces; a negative end
// when the function has nothing to add.
using runsOnFunc = std::pair<std::string, int> (*)(const redactionRule&, std::string_view,
                                                   const regex::Match&);

struct redactionRule {
  std::string expr;
  std::string replacement;
  textPredicate keep = nullptr;
  valueKind value = valueNone;
  const redactNeedles* needles = nullptr;
  bool wholeLine = false;
  redactStart start = startAtOffset;
  int offset = 0;
  redactShapeKind shape = shapeNone;
  runsOnFunc runsOn = nullptr;
  // Whether a match can begin at a position: false only when none can, so
  // the seeded search need not try there; a look that would reach the end
  // of the text answers true. Null when every start is tried.
  bool (*startTest)(std::string_view text, size_t s) = nullptr;

  // The compiled pattern, from the process-wide cache.
  const regex::Regex& pattern() const;
  // The value group of match `m`: the first group named "value" that took
  // part, else group 2 when the pattern has no such group; -1 when none.
  int valueGroup(const regex::Match& m) const;
  // The "credential" group when the pattern has one that took part, else
  // the value group.
  int examinedGroup(const regex::Match& m) const;
};

// The table, in order (74 rules).
const std::vector<redactionRule>& redactionRules();
// Every needle set the table made, by id (68 sets).
const std::vector<const redactNeedles*>& redactNeedleSets();
// The assignment-capture rule, built on first use.
const redactionRule& assignedRule();

// The compiled pattern for `expr`, cached for the life of the process; an
// invalid pattern is fatal.
const regex::Regex& compiledPattern(std::string_view expr);

// A function that compiles `expr` on its first call (from any thread) and
// hands the same pattern to every later call; an invalid pattern is fatal.
std::function<const regex::Regex&()> lazyPattern(std::string expr);

// Byte classes.
bool isTokenByte(uint8_t c);
bool isLabelByte(uint8_t c);
bool isSchemeByte(uint8_t c);

// Needle predicates.
std::pair<std::string_view, bool> skipLabelSeparator(std::string_view rest, bool arrow);
inline std::pair<std::string_view, bool> skipSeparator(std::string_view rest) {
  return skipLabelSeparator(rest, false);
}
inline std::pair<std::string_view, bool> skipQuotedSeparator(std::string_view rest) {
  return skipLabelSeparator(rest, true);
}
std::pair<std::string_view, bool> skipFlagSeparator(std::string_view rest);
// The start of the flag word that ends `text`, or -1.
int flagStart(std::string_view text);
bool startsFlag(std::string_view before);

// Keep predicates.
bool isAuthSchemeName(std::string_view text);
bool isAuthScheme(std::string_view text);
bool isRedactedJWTPrefix(std::string_view text);
bool isRedactedValue(std::string_view text);
bool isLiteralOrAuthScheme(std::string_view text);
bool keepAuthorizationValue(std::string_view text);
// While a text is redacted, the letter of each escaped line break ("\n" and
// "\r" as JSON and shell strings write them) stands replaced by one of these
// two bytes, so that it ends a word and a line for every rule as a real line
// break does; the letters come back when redaction ends.
inline constexpr char kEscapedNewlineMark = '\x01';
inline constexpr char kEscapedReturnMark = '\x02';
inline bool isEscapedBreakMark(char c) {
  return c == kEscapedNewlineMark || c == kEscapedReturnMark;
}
// Marks the escaped line breaks of `text` in place; false, leaving the text
// alone, when it holds none or already holds one of the mark bytes.
bool markEscapedBreaks(std::string& text);
// Puts the letters back.
void unmarkEscapedBreaks(std::string& text);
// Whether a bare value is a reference in code rather than a literal secret: a
// call or index on an identifier path ("os.environ.get(", "getpass()"), a
// member path of a settings or environment object or of identifiers without
// digits ("process.env.GITHUB_TOKEN", "config.apiKey"), or a placeholder in
// angle brackets ("<your-key-here>"); trailing ";" and ")" are allowed.
bool isCodeReference(std::string_view text);
// The keep predicates of the bare-value rules: an auth scheme (or the JSON
// literals null, true and false) or a code reference.
bool isAuthSchemeOrReference(std::string_view text);
bool isLiteralOrReference(std::string_view text);

// A command-line flag that names a secret ("--api-key", "-password").
bool IsSecretFlag(std::string_view text);

// The start test of the bare secret assignment rule (see startTest).
bool bareAssignmentMayStart(std::string_view text, size_t s);

// Shared lazily compiled patterns.
const regex::Regex& awsSecretAfterID();
const regex::Regex& awsPairAnchored();
const regex::Regex& secretLabelAtEnd();
const regex::Regex& secretFlagPattern();

// The needle sets for tests of the table's limits: makes a set with the
// next id; a set without needles or a 129th set is fatal.
class needleSetMaker {
 public:
  redactNeedles* Make(bool folded, std::vector<std::string> needles,
                      textPredicate followed = nullptr, textPredicate preceded = nullptr,
                      const redactNeedles* within = nullptr);
  std::vector<const redactNeedles*> sets() const;

 private:
  std::vector<std::unique_ptr<redactNeedles>> sets_;
};

}  // namespace wispen::morvellanobserve
