// Private state of the predicate library, shared by its files (library.cc,
// predicate.cc, written.cc) and their tests.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "lib/cel/cel.h"
#include "pkg/morvellanobserve/concepts/concepts.h"
#include "pkg/morvellanobserve/threatrules/library.h"

namespace wispen::morvellanobserve::threatrules {

namespace detail {

// A name declared by a skipped file, or a predicate set aside because of one.
struct LaterPredicate {
  std::string chain;
  std::string source;
  std::string required;
};

// One loaded predicate.
struct Pred {
  std::string name;
  std::string source;
  SpecVersion spec;
  std::vector<std::string> params;
  std::string text;
  // The body parsed with the shared environment (predicate calls left as
  // calls); null for a catalog predicate.
  std::shared_ptr<const cel::Ast> written;
  std::vector<std::string> calls;  // CallNames of `written`
  // The body with nested predicates expanded and its own comprehension
  // variables renamed; null until resolved.
  std::shared_ptr<const cel::Expr> body;
  int64_t body_nodes = 0;
  std::vector<std::string> binds;
  std::vector<std::string> uses;
  // A catalog predicate: its catalog, the form's renderer and the cache of
  // its expansions by tier and kinds.
  std::shared_ptr<const concepts::Catalog> catalog;
  concepts::Renderer render;
  mutable std::mutex mu;
  mutable std::map<std::string, std::shared_ptr<const cel::Ast>> selections;

  bool IsCatalog() const { return catalog != nullptr; }
};

struct TestEntry {
  std::string predicate;
  std::string source;
  PredicateTest test;
};

// The global macro of a predicate.
cel::Macro MacroOf(std::shared_ptr<Pred> p);
// The selection of a catalog predicate, parsed over `subject`.
Result<std::shared_ptr<const cel::Ast>> Selection(const Pred& p, std::string_view tier,
                                                  const std::vector<std::string>& kinds);
// Renames the body's comprehension variables; returns the names read freely
// and the params bound.
void Hygienic(std::string_view name, cel::Expr& body, const std::vector<std::string>& params,
              std::vector<std::string>* reads, std::vector<std::string>* binds);
// Whether a name is CEL's own: `e`, a function or macro of the shared
// environment, or no plain identifier.
bool CelsOwn(std::string_view name);
// Whether the shared environment declares a function of that name.
bool BaseFunction(std::string_view name);
// The direct sub-expressions of a node, in walking order.
std::vector<const cel::Expr*> Children(const cel::Expr& e);
int64_t CountNodes(const cel::Expr& e);

}  // namespace detail

struct PredicateLibrary::State {
  std::map<std::string, std::shared_ptr<detail::Pred>> predicates;
  std::vector<std::string> order;
  std::vector<std::shared_ptr<const concepts::Catalog>> catalogs;
  std::vector<detail::TestEntry> tests;
  std::map<std::string, detail::LaterPredicate> later;
  std::shared_ptr<MatchScope> scope;
};

}  // namespace wispen::morvellanobserve::threatrules
