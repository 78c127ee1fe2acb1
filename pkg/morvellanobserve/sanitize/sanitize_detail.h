// Pieces of the sanitiser shared within this folder and with its tests.
#pragma once

#include <string>
#include <string_view>

namespace wispen::morvellanobserve::detail {

// redactString(text, true), with a short text the scrubber leaves unchanged
// remembered as CleanString remembers it, so that sanitising the same text
// later (the content of an event that is also its prompt or message) finds
// it without scrubbing it again.
std::string RedactRemembering(std::string_view text);

}  // namespace wispen::morvellanobserve::detail
