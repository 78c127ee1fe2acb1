// Concept catalogs: named stores of credential files (by path patterns) and
// of credential-printing commands (by command patterns), their lookups and
// self-checks, the selections of stores turned into CEL and KQL text, the
// stores' distinctive names and the Markdown reference. Knows nothing of
// rule files or the rule engine; reads YAML, shell lines and CEL only.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "lib/errors/errors.h"

namespace wispen::morvellanobserve::concepts {

namespace detail {
struct StoreParts;
}

inline constexpr std::string_view kTierDefinite = "definite";
inline constexpr std::string_view kTierLikely = "likely";

// Nothing for "definite" or "likely" (exact case), else
// "tier %q: want definite or likely".
Status CheckTier(std::string_view tier);
// "likely" includes both tiers, "definite" only itself.
bool TierIncludes(std::string_view tier, std::string_view store_tier);

// `^[a-z0-9][a-z0-9-]*$` and `^[a-z][a-z0-9_]*$`.
bool ValidIdentifier(std::string_view s);
bool ValidPredicateName(std::string_view s);

// One entry of a store's `commands` list as written.
struct CommandMatch {
  std::string name;
  std::vector<std::string> words;
  std::vector<std::string> flags;
  // "security find-{generic,internet}-password -w|-g".
  std::string String() const;
};

struct Kind {
  std::string id;
  std::string title;
};

// The names under which rules call the catalog; empty means none.
struct Predicates {
  std::string path, command, mention, redacted;
};

struct Store {
  std::string id;
  std::string title;
  std::string kind;
  std::string tier;
  std::vector<std::string> match;
  std::vector<std::string> exclude;
  std::vector<CommandMatch> commands;
  std::vector<std::string> examples;
  std::vector<std::string> counterexamples;

  // Compiled by Decode; never read from the file.
  std::shared_ptr<const detail::StoreParts> parts;

  // A store of commands (non-empty compiled command list).
  bool IsCommands() const;
  // The store's distinctive names, sorted.
  const std::vector<std::string>& Names() const;
};

// A term over a path (or a text naming one): Include must match and Exclude
// (when not empty) must not.
struct PathTerm {
  std::string include;
  std::string exclude;
};

// The regular expressions of one command pattern: over the command name,
// and over its argument text (one argument per line).
struct CommandTerm {
  std::string name;
  std::string words;  // empty without words
  std::string flags;  // empty without options
};

// The stores one call means, as regular expressions.
struct Selection {
  std::vector<PathTerm> paths;
  std::vector<CommandTerm> commands;
  std::vector<PathTerm> mentions;
  std::string redacted;

  std::string PathCEL(std::string_view subject) const;
  std::string MentionCEL(std::string_view subject) const;
  std::string RedactedCEL(std::string_view subject) const;
  std::string CommandCEL(std::string_view subject) const;
  std::string PathKQL(std::string_view column) const;
};

using Renderer = std::function<std::string(const Selection&, std::string_view subject)>;

// One of the four forms in which a catalog is called as a predicate.
struct PredicateForm {
  std::string key;      // "path", "command", "mention", "redacted"
  std::string name;     // the catalog's predicate name; empty for none
  std::string subject;  // "p", "c", "s"
  std::string about;
  bool commands = false;
  Renderer render;
};

struct Catalog {
  std::string name;
  int64_t version = 0;
  std::string spec;
  std::string description;
  Predicates predicates;
  std::vector<Kind> kinds;
  std::vector<Store> stores;

  // The store that owns the path (either separator, any case): the first
  // definite store that does, else the first that does; null for none.
  const Store* Lookup(std::string_view path) const;
  // The store of commands that owns a command (name after wrappers, its
  // argument words); null for none.
  const Store* LookupCommand(std::string_view name, const std::vector<std::string>& args) const;
  // The catalog against its examples, counterexamples and generated
  // expressions: nothing, or the first failure.
  Status Check() const;
  // The four forms, in the order path, command, mention, redacted.
  std::vector<PredicateForm> PredicateForms() const;
  // The stores a tier and kinds select. Errors: the tier check's, and
  // "kind %q is not one of the catalog's kinds".
  Result<Selection> Select(std::string_view tier, const std::vector<std::string>& kinds) const;
  // The ids of the stores one of whose names the expression's plain form
  // holds, in catalog order.
  std::vector<std::string> Named(std::string_view expr) const;
  // Those of Named whose every example the expression (compiled as a regular
  // expression) matches; nothing when it does not compile.
  std::vector<std::string> Defined(std::string_view expr) const;
  // The Markdown reference of the catalog.
  Result<std::string> Markdown(std::string_view source, std::string_view command) const;
};

// One command of a command line as the catalog sees it: its name after
// wrappers such as sudo, and its argument words (one empty word when it has
// none).
struct Invocation {
  std::string name;
  std::vector<std::string> args;
};

// The commands of a line read as bash that have a name, in the order the
// reader lists them; the reader's error for a line that does not read to its
// end (even when a prefix of it does).
Result<std::vector<Invocation>> Invocations(std::string_view line);

// Decodes and compiles one catalog file (its first YAML document, strictly).
Result<Catalog> Decode(std::string_view data);

}  // namespace wispen::morvellanobserve::concepts
