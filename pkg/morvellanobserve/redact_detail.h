// Internals of the redaction passes that the tests compare against.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace wispen::morvellanobserve::detail {

// redactString with every rule of a pass run over the whole text, one rule
// after the other, never part by part: the reference the part-by-part loop
// must agree with byte for byte.
std::string redactStringWhole(std::string_view text, bool gated = true);

// How many passes on this thread ran their rules part by part (rather than
// over the whole text), so a test can tell that it exercised that loop.
size_t& passesByParts();

}  // namespace wispen::morvellanobserve::detail
