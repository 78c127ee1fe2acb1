// Quoting for POSIX shell command lines. Knows nothing of what is quoted.
#pragma once

#include <string>
#include <string_view>

namespace wispen::shell {

// The text in single quotes, each single quote inside written as '\''; the
// result is one word to a POSIX shell whatever the text holds ('' when empty).
std::string SingleQuote(std::string_view text);

}  // namespace wispen::shell
