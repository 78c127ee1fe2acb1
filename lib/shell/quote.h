// Quoting for POSIX shell command lines. Knows nothing of what is quoted.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace wispen::shell {

// The text in single quotes, each single quote inside written as '\''; the
// result is one word to a POSIX shell whatever the text holds ('' when empty).
std::string SingleQuote(std::string_view text);

// A word as a POSIX shell reads it back: unchanged when every character is an
// ASCII letter, a digit or one of "_-./:@=,"; "''" when empty; otherwise
// SingleQuote. A character outside ASCII, or a byte that is not valid UTF-8,
// is never safe, so such a word is always quoted.
std::string shellQuote(std::string_view word);

// The words through shellQuote, joined by one blank; empty for no words.
std::string shellCommand(const std::vector<std::string>& words);

}  // namespace wispen::shell
