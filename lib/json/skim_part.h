// The list of members a skim decodes (lib/json/skim.h), apart from the skim
// itself, so that a header declaring a skim of one record stays light.
#pragma once

#include <span>
#include <string_view>

namespace wispen::json {

// A member to decode, by its mapped key: the whole member when `parts` is
// empty, else only those of its members (a record, or an optional record).
// For a free-form map of JSON values, `parts` names the members kept of each
// value that is an object; of its other values strings are kept and the rest
// read as null.
struct SkimPart {
  std::string_view key;
  std::span<const SkimPart> parts;
};

}  // namespace wispen::json
