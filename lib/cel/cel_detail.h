// Private helpers shared by the checker and the evaluator.
#pragma once

#include <functional>
#include <string_view>

#include "lib/cel/ast.h"
#include "lib/cel/cel.h"

namespace wispen::cel::detail {

// Rewrites chains of member selections that spell a declared variable's
// dotted name (`a.b.c` with variable `a.b`) into one identifier, taking the
// longest name; comprehension variables shadow. A leading dot (".a") names
// the root scope and is removed.
void ResolveQualifiedNames(Expr& root, const std::function<bool(std::string_view)>& is_variable);

// The dotted name an identifier or a chain of selections on one spells, or "".
std::string QualifiedName(const Expr& e);

// Whether `name` is a built-in type identifier ("int", "list",
// "google.protobuf.Timestamp", ...).
bool IsBuiltinType(std::string_view name);

// The type checker behind Env::Check. `steps` (when given) receives the
// checker's work: type bindings made and undone, parameters followed and
// types substituted, which grows linearly with the expression's size.
Result<CheckedAst> CheckAst(const Env& env, Ast ast, uint64_t* steps = nullptr);

}  // namespace wispen::cel::detail
