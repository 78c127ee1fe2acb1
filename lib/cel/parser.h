// Parser of the expression language: text to `Ast`, with the standard macros
// expanded while parsing and room for the caller's own macros.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "lib/cel/ast.h"
#include "lib/errors/errors.h"

namespace wispen::cel {

// Builds nodes inside a macro expansion. Every node made here gets a fresh id
// and the offset of the macro call.
class MacroExprFactory {
 public:
  MacroExprFactory(int64_t* next_id, int32_t offset) : next_id_(next_id), offset_(offset) {}

  ExprPtr NewConst(Value v);
  ExprPtr NewIdent(std::string name);
  ExprPtr NewSelect(ExprPtr operand, std::string field);
  ExprPtr NewPresenceTest(ExprPtr operand, std::string field);
  ExprPtr NewCall(std::string function, std::vector<ExprPtr> args);
  ExprPtr NewMemberCall(std::string function, ExprPtr target, std::vector<ExprPtr> args);
  ExprPtr NewList(std::vector<ExprPtr> elements);
  ExprPtr NewComprehension(std::string iter_var, ExprPtr iter_range, std::string accu_var,
                           ExprPtr accu_init, ExprPtr loop_condition, ExprPtr loop_step,
                           ExprPtr result);
  // A deep copy of `e` in which every node has a fresh id. Offsets are kept,
  // or, with `at_call`, set to the macro call's (for nodes taken from another
  // source text, such as a predicate's body).
  ExprPtr Copy(const Expr& e, bool at_call = false);
  int32_t offset() const { return offset_; }

 private:
  ExprPtr New(ExprKind kind);
  int64_t* next_id_;
  int32_t offset_;
};

// The name of the accumulator variable of the standard macros; it cannot be
// written in source text.
inline constexpr std::string_view kAccumulatorName = "@result";

// A macro: a call of `name` with `arg_count` arguments (or any number when
// `arg_count` is -1), either global (`name(...)`) or on a receiver
// (`x.name(...)`), replaced at parse time by the node `expand` returns.
// `expand` gets the receiver (null for a global macro) and the arguments; it
// may take ownership of them. Returning a null pointer leaves the call as an
// ordinary function call (then it must not have taken the arguments); an
// error becomes a parse error at the call.
struct Macro {
  using Expander = std::function<Result<ExprPtr>(MacroExprFactory& factory, ExprPtr& target,
                                                 std::vector<ExprPtr>& args)>;
  std::string name;
  int arg_count = 0;
  bool receiver = false;
  Expander expand;
};

// has, all, exists, exists_one, map (two and three arguments), filter.
const std::vector<Macro>& StandardMacros();

struct ParserOptions {
  // Macros in addition to, or in place of, the standard ones. A caller macro
  // with the same name, arity and style as a standard one replaces it.
  std::vector<Macro> macros;
  bool standard_macros = true;
  // Nesting of parenthesised expressions, calls, unary operators and
  // literals the parser descends into.
  int max_recursion_depth = 250;
  // Depth of the finished tree (after macro expansion).
  int max_tree_depth = 1000;
  // Size of the source text in code points.
  size_t max_code_points = 100000;
};

// Parses `text`. A syntax error is one error whose message is formatted as
// "ERROR: <input>:L:C: message" with the source line and a caret.
Result<Ast> Parse(std::string_view text, const ParserOptions& options = {});

}  // namespace wispen::cel
