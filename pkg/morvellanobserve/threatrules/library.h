// The predicate library of a rule pack: its predicate files and concept
// catalogs decoded and checked, every predicate registered as a global macro
// that expands hygienically into CEL while a rule is parsed, predicates that
// need a newer spec set aside with the rules that call them, and the
// library's own check of its fixtures and catalogs. Also the reading of a
// rule as written, and the search for rules that copy a predicate's body or
// a catalog's stores instead of calling them.
#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lib/cel/ast.h"
#include "lib/errors/errors.h"
#include "pkg/morvellanobserve/concepts/concepts.h"
#include "pkg/morvellanobserve/event/event.h"
#include "pkg/morvellanobserve/threatrules/pack.h"
#include "pkg/morvellanobserve/threatrules/rule.h"
#include "pkg/morvellanobserve/threatrules/spec.h"

namespace wispen::morvellanobserve::threatrules {

// The most expression nodes one parse may build through predicate
// expansion. A call that would pass it fails with an expansion error, so
// predicates nested into each other cannot exhaust memory.
inline constexpr int64_t kMaxExpandedNodes = 200000;

// One catalog or predicates file handed to the library. `name` is the path
// within the pack or store ("/" separators) or the file being installed: its
// suffix gives the kind, and it stands in messages and as the source of the
// file's predicates. `head`, when set, is the file's head already read.
struct DefinitionFile {
  std::string name;
  std::string data;
  std::optional<Head> head;
  // The names the file declares (a catalog's predicate names, then the
  // definitions' names), read loosely whether or not the file would load.
  std::vector<std::string> Declares() const;
};

// Reads the head of a definitions file. Errors: the head reader's (a name
// without a pack suffix, YAML that does not parse).
Result<DefinitionFile> ReadDefinitionFile(std::string_view name, std::string_view data);

// The public description of one loaded predicate.
struct Predicate {
  std::string name;
  std::string signature;    // "git_subcommand(c, rest)", "credential_path(subject[, tier[, kind...]])"
  std::string description;  // trimmed
  std::string source;       // the file that declared it
  std::string catalog;      // the catalog's name for a generated predicate
};

struct PredicateTest {
  std::string name;
  std::string match;
  std::string verdict;
  std::vector<Event> events;
};

// One line of the library's check.
struct DefinitionResult {
  bool catalog = false;
  std::string name;
  std::string source;
  std::string fixture;
  std::string expected;
  std::string actual;
  std::optional<Error> err;
  bool OK() const;
  std::string String() const;
};

// A predicate the rule calls, for the spec comparison of validation.
struct PredicateUse {
  std::string name;
  std::string source;
  SpecVersion spec;
};

namespace detail {
struct Pred;
}

// The definitions of one pack. Built whole by NewLibrary and read-only
// afterwards except for its caches; any number of threads may read it.
class PredicateLibrary {
 public:
  PredicateLibrary();
  ~PredicateLibrary();
  PredicateLibrary(const PredicateLibrary&) = delete;
  PredicateLibrary& operator=(const PredicateLibrary&) = delete;

  // Loaded predicates sorted by name, and the decoded catalogs in file order.
  const std::vector<Predicate>& Predicates() const { return info_; }
  std::vector<concepts::Catalog> Catalogs() const;
  const std::vector<std::string>& CatalogSources() const { return sources_; }

  // The predicates an expression calls directly, each once in order of
  // first call; an UnsupportedSpecError (also stored in `unsupported`) for a
  // call of a predicate set aside for a newer spec. Nothing for an
  // expression that does not parse.
  Result<std::vector<PredicateUse>> Uses(std::string_view rule_id, std::string_view expr,
                                         std::optional<UnsupportedSpecError>* unsupported = nullptr) const;
  // The names reachable from `names` through predicate bodies, sorted.
  std::vector<std::string> Reachable(const std::vector<std::string>& names) const;
  // The fixtures of every predicate and the check of every catalog.
  std::vector<DefinitionResult> Check() const;
  // Every predicate fixture in the library's order, with its predicate's name.
  std::vector<std::pair<std::string, PredicateTest>> Fixtures() const;

  // Internal state, read by the expanders and the copy search.
  struct State;
  const State& state() const { return *state_; }
  State& mutable_state() { return *state_; }

 private:
  std::vector<Predicate> info_;
  std::vector<std::string> sources_;
  std::unique_ptr<State> state_;
  friend Result<std::shared_ptr<const Library>> NewLibrary(std::vector<DefinitionFile> files,
                                                          std::vector<SkippedRule>* skipped);
};

// Builds the library of a pack's definitions files. No library (null) and
// no error when nothing is registered, decoded or set aside. The files set
// aside for a newer spec are appended to `skipped`. Any error means no
// library.
Result<std::shared_ptr<const Library>> NewLibrary(std::vector<DefinitionFile> files,
                                                 std::vector<SkippedRule>* skipped);

// The definitions of a rule's library, or null.
const PredicateLibrary* DefinitionsOf(const Library* lib);
std::shared_ptr<const Library> Definitions(const Rule& rule);

// Decodes a rule file bound to `lib` (which may be null), without validating.
Result<Rule> DecodeRuleWith(std::shared_ptr<const Library> lib, std::string_view data,
                            std::optional<UnsupportedSpecError>* unsupported = nullptr);
// Decodes and validates: "%s: decode: %w", "%s: validate: %w".
Result<Rule> DecodeValid(std::shared_ptr<const Library> lib, std::string_view path, std::string_view data,
                         std::optional<UnsupportedSpecError>* unsupported = nullptr);
// Reads the file (the file system's error as it is), then DecodeValid.
Result<Rule> LoadRule(std::shared_ptr<const Library> lib, const std::filesystem::path& path);

// The predicates a rule calls, directly or through predicate bodies, sorted.
std::vector<std::string> Calls(const Rule& rule);

// The steps of validating one rule expression that involve the library:
// the calls (before compiling), the explanation of a compile error, and the
// spec comparison of the predicates called.
Result<std::vector<PredicateUse>> PredicateUses(const Rule& rule, std::string_view expr,
                                                std::optional<UnsupportedSpecError>* unsupported);
Error ExplainCompileError(const Rule& rule, std::string_view expr, Error err);
Status CheckPredicateSpecs(const Rule& rule, const std::vector<PredicateUse>& uses);

// The expression as written: parsed with the shared environment, so that a
// predicate call stays a plain call. Errors: the environment's, the parser's.
Result<cel::Ast> AsWritten(std::string_view expr);
// The rule's expressions as written (the match, or each step's), leaving out
// what does not parse.
std::vector<cel::Ast> Written(const Rule& rule);
// The distinct names of the global calls in an expression, in pre-order.
std::vector<std::string> CallNames(const cel::Expr& e);

// A catalog whose stores a rule spells out.
struct CatalogCopy {
  std::string catalog;
  std::vector<std::string> stores;
  std::vector<std::string> patterns;
  std::string String() const;
};
// The predicates whose bodies the rule writes out, sorted.
std::vector<std::string> PredicateCopies(const Rule& rule);
std::vector<CatalogCopy> CatalogCopies(const Rule& rule);

}  // namespace wispen::morvellanobserve::threatrules
