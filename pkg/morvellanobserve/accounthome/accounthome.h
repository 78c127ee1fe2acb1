// The home directory of the account running this process, for the files
// that belong to the signed-in person (the sign-in session, sharing
// settings, the local-ingest spool). Depends on lib/errors and lib/sys only.
#pragma once

#include <functional>
#include <string>

#include "lib/errors/errors.h"

namespace wispen::morvellanobserve::accounthome {

// HOME when it is set and absolute; otherwise the home directory of the
// password-database entry of the effective user. Errors: "home directory
// is not known: ..." when neither gives one.
Result<std::string> DefaultLookup();

// The lookup other modules call; replaceable in tests.
inline std::function<Result<std::string>()> Lookup = DefaultLookup;

}  // namespace wispen::morvellanobserve::accounthome
