// Private helpers of the excerpt finder, exposed to the folder's tests.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lib/regex/syntax.h"
#include "pkg/morvellanobserve/textscan/finder.h"

namespace wispen::morvellanobserve::textscan::detail {

struct FinderAccess {
  // `Find` with every pattern searched over the whole scanned text as one
  // region: the reference the anchored search must agree with.
  static bool FindPlain(const Finder& f, std::string_view field, std::string_view head,
                        std::string_view text, int64_t budget, int64_t room, Result* out) {
    return f.find(field, head, text, budget, room, true, out);
  }
  static const Finder::FieldScan* Field(const Finder& f, std::string_view name) {
    auto it = f.fields_.find(name);
    return it == f.fields_.end() ? nullptr : &it->second;
  }
};

// The reach of a parse-tree node in steps (a character, or a whole run of
// whitespace), whether it holds an unbounded non-whitespace run, and whether
// the reach is bounded.
struct Reach {
  int64_t steps = 0;
  bool token = false;
  bool bounded = true;
};
Reach span(const regex::syntax::Regexp& re);

// A set of literals one of which every match contains, with its cost
// estimate; nullopt when the prefilter has none.
std::optional<std::pair<std::vector<std::string>, double>> anchorSet(const Prefilter& pf);

}  // namespace wispen::morvellanobserve::textscan::detail
