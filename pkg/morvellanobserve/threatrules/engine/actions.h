// What a checked rule condition tells before it runs: the event actions for
// which it can be true at all (so the evaluator can index conditions by
// action), read from its `e.event.action` tests.
#pragma once

#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "lib/cel/ast.h"

namespace wispen::morvellanobserve::threatrules {

using ActionSet = std::set<std::string>;

// True for the member selection `e.event.action` (not a has() test).
bool IsEventAction(const cel::Expr& x);
// The text of a string literal.
std::optional<std::string> StringLiteral(const cel::Expr& x);
// The operands of a chain of &&, nested chains flattened, left to right.
std::vector<const cel::Expr*> Conjuncts(const cel::Expr& x);
// The set when `x` is a pure action constraint (== or in against literals,
// joined by && and ||), else nullopt.
std::optional<ActionSet> ActionConstraint(const cel::Expr& x);
// The actions for which `x` can be true, or nullopt for any action. An empty
// set means it is never true.
std::optional<ActionSet> EventActions(const cel::Expr& x);

}  // namespace wispen::morvellanobserve::threatrules
