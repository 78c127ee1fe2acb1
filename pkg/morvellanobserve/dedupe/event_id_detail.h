// Internals of the event ids that the tests check on their own.
#pragma once

#include <string_view>

namespace wispen::morvellanobserve::detail {

// Whether the JSON text may hold a member named "call" (the call id's
// parent): written as it is, or with a letter escaped (every escape of "c",
// "a" or "l" begins "\u006"). Exactly whether `"call"` or `\u006` occurs.
bool mayNameCall(std::string_view line);

}  // namespace wispen::morvellanobserve::detail
