// Runtime names for the benchmarks' fixtures, taken from the runtimes'
// descriptors.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "runtimes/catalog/catalog.h"

namespace wispen::benchruntimes {

// The `n`th name (from 0) of runtime `r`'s alias list: a spelling other than
// its harness that the code under measurement folds into the runtime, for
// fixtures whose events name runtimes as their hooks or users write them.
// The last alias when the list is shorter.
inline std::string Alias(runtimes::catalog::Runtime r, size_t n) {
  std::string_view found;
  size_t at = 0;
  runtimes::catalog::ForEachName(runtimes::catalog::Describe(r).aliases,
                                 [&](std::string_view name) {
                                   if (at++ <= n) found = name;
                                 });
  return std::string(found);
}

}  // namespace wispen::benchruntimes
