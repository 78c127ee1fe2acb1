// Private parts of catalog selections: the generated expression sets that a
// catalog's check compiles, and the checks of one example against them.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "lib/cel/cel.h"
#include "lib/errors/errors.h"
#include "pkg/morvellanobserve/concepts/concepts.h"

namespace wispen::morvellanobserve::concepts::detail {

// One tier and kinds choice with its four compiled programs.
struct Generated {
  std::string tier;
  std::vector<std::string> kinds;
  Selection selection;
  cel::Program path, mention, command, redacted;
  // "the likely stores of kind ssh", "the definite stores".
  std::string String() const;
};

// The check environment: `s` a string, `c` a map from string to string.
const Result<cel::Env>& CheckEnv();

// Two tiers times (one more than the number of kinds) sets.
Result<std::vector<Generated>> Expressions(const Catalog& c);
Status CheckPath(const Catalog& c, const std::vector<Generated>& sets, std::string_view path);
Status CheckCommandLine(const Catalog& c, const std::vector<Generated>& sets, std::string_view line);

bool StoreOwnsPath(const Store& s, const std::vector<std::string>& comps);
bool StoreOwnsCommand(const Store& s, std::string_view name, const std::vector<std::string>& args);

}  // namespace wispen::morvellanobserve::concepts::detail
