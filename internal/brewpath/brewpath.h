// Stable paths for programs installed by a Homebrew-style package manager:
// a file inside a versioned "Cellar" folder is reached through the link the
// manager keeps in the prefix's "bin" folder, which survives upgrades. Knows
// nothing of wispen; depends on the standard library only.
#pragma once

#include <string>
#include <string_view>

namespace wispen::brewpath {

// The "bin" link for a path inside a Cellar folder: when `path` holds
// "/Cellar/" after its first character, the part before it joined with "bin"
// and the path's last element, if that file exists (a link to a missing
// target counts as missing). Otherwise, and for any other path, `path`
// unchanged.
std::string Stable(std::string_view path);

// The same with another separator ('\\' on Windows). Exposed for tests.
std::string StableWith(std::string_view path, char separator);

}  // namespace wispen::brewpath
