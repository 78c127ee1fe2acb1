// Resolution of a leading "~" in locations taken from settings and the
// environment, against a home directory the caller supplies (never looked up
// here). Depends on lib/errors only.
#pragma once

#include <string>
#include <string_view>

#include "lib/errors/errors.h"

namespace wispen::homepath {

// "~" gives `home` as given; "~/rest" and "~\rest" give `rest` joined to
// `home` and cleaned. Any other path (including "~user/x") comes back
// unchanged without looking at `home`. An empty or blank home fails with
// "home directory is required to resolve \"PATH\"".
Result<std::string> ExpandTilde(std::string_view path, std::string_view home);

}  // namespace wispen::homepath
