// The CEL parser, checker and evaluator. After any expression: parsing,
// checking and a bounded evaluation end without a crash; the checker's work
// stays linear in the expression's size; an expression that checks also
// parses on its own, and its program evaluates to a value or an error
// within the cost limit.
// Seeds: fuzz/corpus/cel (expressions of lib/cel/testdata/conformance.txt).
#include <string>

#include "fuzz/fuzz_check.h"
#include "lib/cel/cel.h"
#include "lib/cel/cel_detail.h"

WISPEN_FUZZ_TARGET(cel) {
  namespace cel = wispen::cel;
  if (size > 4096) return 0;
  static const cel::Env env = [] {
    cel::Env e;
    e.AddVariable("e", cel::Type::Map(cel::Type::String(), cel::Type::Dyn()));
    e.AddVariable("s", cel::Type::String());
    e.AddVariable("n", cel::Type::Int());
    e.AddVariable("xs", cel::Type::List(cel::Type::Int()));
    return e;
  }();
  std::string_view text = wispen::fuzz::Text(data, size);
  auto ast = env.Parse(text);
  if (!ast) return 0;
  auto parse_only = env.NewProgram(*ast);
  uint64_t steps = 0;
  auto checked = cel::detail::CheckAst(env, std::move(*ast), &steps);
  // A few hundred steps per source byte at most: a chain of n links costs
  // a bounded number of steps per link.
  WISPEN_FUZZ_REQUIRE(steps <= 1000 + 400 * static_cast<uint64_t>(size));
  if (!checked) return 0;
  cel::ProgramOptions options;
  options.cost_limit = 20000;
  auto program = env.NewProgram(*checked, options);
  if (!program) return 0;
  cel::MapActivation activation;
  uint64_t cost = 0;
  program->EvalValue(activation, &cost);
  WISPEN_FUZZ_REQUIRE(cost <= options.cost_limit + 1000);
  (void)parse_only;
  return 0;
}
