// Helpers shared by the files of lib/cli; its tests may use them too.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "lib/cli/cli.h"

namespace wispen::cli::detail {

// The aligned flag table of help texts, sorted by name, hidden flags left out.
std::string FlagUsages(const std::vector<Flag*>& flags);
// The children in name order, lazily added ones as their stubs: for the
// name, alias, short-help and hidden fields alone.
std::vector<Command*> SortedChildren(const Command& cmd);
// The children as they stand, lazily added ones as their stubs (same use).
const std::vector<std::unique_ptr<Command>>& ListedChildren(const Command& cmd);
// Drops trailing spaces, tabs and line breaks.
std::string TrimTrailing(std::string s);

inline bool StartsWith(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && s.substr(0, prefix.size()) == prefix;
}

}  // namespace wispen::cli::detail
