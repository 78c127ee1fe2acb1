// Private helpers of system_context.cc, exposed to the folder's tests.
#pragma once

#include <cstddef>
#include <functional>
#include <string_view>

namespace wispen::morvellanobserve::detail {

// Splits `text` into parts of at most `max` bytes: whole lines joined with
// newlines where they fit; a longer line is cut into pieces ending on
// character boundaries, each next piece starting half a piece later so that
// a phrase split by one cut is whole in the next. Calls `emit` for each part
// in order until it returns false. Ends on any input, invalid UTF-8 included.
void SplitContextText(std::string_view text, size_t max,
                      const std::function<bool(std::string_view)>& emit);

// The bytes `text` takes written as a JSON string, quotes and escapes
// included.
size_t JSONStringLength(std::string_view text);

}  // namespace wispen::morvellanobserve::detail
