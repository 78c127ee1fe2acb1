// Credential candidates: files agents read whose names look like a
// credential's and that no concept catalog knows, for a person to review.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/morvellanobserve/event/event.h"

namespace wispen::morvellanobserve::rulestore {

struct Candidate {
  std::string name;     // the file name, lower-cased
  int64_t reads = 0;    // distinct paths with that name
  std::string example;  // the first such path
};

// Whether a catalog has a store owning the path.
using StoreLookup = std::function<bool(std::string_view path)>;

// The paths an event read: a file.read event's file path, else every file
// read of the parsed commands of its command line.
std::vector<std::string> PathsReadBy(const Event& event);

// The candidates among the paths (distinct, in order first met), most reads
// first, then by name. `catalogs` are asked in order; the first that owns a
// path drops it.
std::vector<Candidate> Candidates(const std::vector<std::string>& paths,
                                  const std::vector<StoreLookup>& catalogs);

}  // namespace wispen::morvellanobserve::rulestore
