// Object-store key segments from outside text (prefixes, repository names, run
// ids) and the escaping of a finished key for a URL path. Pure functions: no
// state, no I/O, never fail. Depends only on lib/unicode.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace wispen::morvellanobserve::objectkey {

// One key segment: Unicode white space trimmed, each backslash turned into
// "-", every leading and trailing "/" removed. A result that is "." or "..",
// or that still holds a "/", is empty (the whole piece is refused).
std::string CleanPart(std::string_view part);

// The segments of a "/"-separated prefix: "/" trimmed at both ends (white space
// is kept here), split at each "/", each piece cleaned with CleanPart and the
// empty results dropped; no segment is resolved against its neighbour.
std::vector<std::string> CleanParts(std::string_view prefix);

// The key (or bucket name) with each "/"-separated segment percent-encoded as
// a URL path segment: letters, digits and - _ . ~ $ & + , : ; = @ stay, every
// other byte becomes "%XX" in upper-case hexadecimal, and a segment that is a
// lone "*" stays as it is. The separators are kept.
std::string EscapeName(std::string_view key);

}  // namespace wispen::morvellanobserve::objectkey
