// An engine for the Common Expression Language: parse (with macros), type
// check and evaluate expressions over host values. Knows nothing of the
// records it is used on: variables, message types and the regular-expression
// engine behind `matches` are all given by the caller.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "lib/cel/ast.h"
#include "lib/cel/parser.h"
#include "lib/cel/types.h"
#include "lib/cel/value.h"
#include "lib/errors/errors.h"

namespace wispen::cel {

// A compiled regular expression: true when it matches anywhere in `text`.
using RegexMatcher = std::function<bool(std::string_view text)>;
// Compiles a pattern for `matches`; an error for an invalid pattern.
using RegexCompiler = std::function<Result<RegexMatcher>(std::string_view pattern)>;

// The message of an evaluation stopped by its cost limit.
inline constexpr std::string_view kCostLimitExceeded =
    "operation cancelled: actual cost limit exceeded";

// Where an evaluation finds the values of its variables.
class Activation {
 public:
  virtual ~Activation() = default;
  // The value of `name`, or nullopt when the name is not bound.
  virtual std::optional<Value> ResolveName(std::string_view name) const = 0;
};

// An activation over a plain table of values.
class MapActivation : public Activation {
 public:
  void Bind(std::string name, Value value) { values_[std::move(name)] = std::move(value); }
  std::optional<Value> ResolveName(std::string_view name) const override;

 private:
  std::unordered_map<std::string, Value> values_;
};

// A type-checked expression: the tree with every node's type.
struct CheckedAst {
  Ast ast;
  Type type;
  // The type of every node, by node id.
  std::unordered_map<int64_t, Type> types;
  // For identifier nodes that name a declared variable, a type or a
  // comprehension variable: the name they resolve to, by node id.
  std::unordered_map<int64_t, std::string> references;
};

struct ProgramOptions {
  // The most cost units one evaluation may spend; 0 means no limit. Each
  // node evaluated costs 1; work on texts, bytes and lists costs about one
  // unit per ten bytes or per element in addition.
  uint64_t cost_limit = 0;
  // Compiles the constant patterns of `matches` calls in place of the
  // environment's engine (for a prefiltered matcher); unset means the
  // environment's engine.
  RegexCompiler constant_patterns;
};

class Program;

// An environment: the standard library and macros, the caller's variables,
// macros and message types, and the regular-expression engine. Copying an
// environment is cheap and gives an independent one to extend.
class Env {
 public:
  Env();

  // Declares a variable (a dotted name is allowed).
  Env& AddVariable(std::string name, Type type);
  // Adds macros to those the parser expands (replacing equal signatures).
  Env& AddMacros(std::vector<Macro> macros);
  Env& SetTypeProvider(std::shared_ptr<const TypeProvider> provider);
  // The engine behind `matches`; without one, `matches` fails to build.
  Env& SetRegexCompiler(RegexCompiler compiler);
  // Limits of the parser (depth, size).
  Env& SetParserLimits(int max_recursion_depth, int max_tree_depth, size_t max_code_points);

  // Parses only (macros expanded, nothing checked).
  Result<Ast> Parse(std::string_view text) const;
  // Type-checks a parsed expression. The error text is the checker's report:
  // one "ERROR: <input>:L:C: ..." block per problem.
  Result<CheckedAst> Check(Ast ast) const;
  // Parse then Check.
  Result<CheckedAst> Compile(std::string_view text) const;
  // A runnable program for a checked or parse-only expression. Fails for a
  // call of an unknown function or a constant `matches` pattern that does not
  // compile.
  Result<Program> NewProgram(const Ast& ast, ProgramOptions options = {}) const;
  Result<Program> NewProgram(const CheckedAst& ast, ProgramOptions options = {}) const;

  const std::vector<std::pair<std::string, Type>>& variables() const { return variables_; }
  const TypeProvider* provider() const { return provider_.get(); }
  const ParserOptions& parser_options() const { return parser_; }

 private:
  std::vector<std::pair<std::string, Type>> variables_;
  std::shared_ptr<const TypeProvider> provider_;
  RegexCompiler regex_;
  ParserOptions parser_;
};

struct ProgramData;

// A runnable expression. Read-only once built; any number of threads may
// evaluate one program at the same time.
class Program {
 public:
  // Evaluates against `activation`. An error value is returned as an Error
  // with its message (for the cost limit, kCostLimitExceeded).
  Result<Value> Eval(const Activation& activation) const;
  // Evaluates and returns the value, errors included; `cost` (when given)
  // receives the units spent.
  Value EvalValue(const Activation& activation, uint64_t* cost = nullptr) const;

  const Expr& root() const;

 private:
  friend class Env;
  std::shared_ptr<const ProgramData> data_;
};

// True when `name` names a message type, a primitive type or a type-valued
// identifier such as "int" or "list".
bool IsTypeName(std::string_view name);

}  // namespace wispen::cel
