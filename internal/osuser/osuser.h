// Account lookup: turns a user name into the account's numeric ids and home
// directory, falling back to `getent passwd` for accounts that only the name
// service knows (directory users). Depends only on lib/errors and lib/sys.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "lib/errors/errors.h"

namespace wispen::osuser {

// One account as the account database (or the name service) writes it.
struct Account {
  std::string username;  // the name as the database spells it, case kept
  int64_t uid = 0;
  int64_t gid = 0;
  std::string home;
};

// Looks the trimmed name up in the local account database first; when that
// does not know it, runs `getent passwd NAME` (at most 5 seconds) and parses
// the first usable record. Only the fallback's error is reported:
// "no username given", "getent is not available: ...", "%q is not in the local
// account database and NSS could not resolve it: ...", "no usable account
// record for %q".
Result<Account> DefaultLookup(std::string_view name);

// Replaceable for callers and tests.
inline std::function<Result<Account>(std::string_view)> Lookup = DefaultLookup;

// Parses `getent passwd` output: the first line with at least 7 fields whose
// third and fourth are decimal integers (an optional sign allowed) and whose
// first and sixth are non-empty. Carriage returns at line ends are dropped.
Result<Account> ParseGetentPasswd(std::string_view output, std::string_view name);

}  // namespace wispen::osuser
