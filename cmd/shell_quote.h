// Quoting a value so that a POSIX shell reads it back as one word, for the
// command lines the endpoint commands print for the user to run again.
#pragma once

#include <string>
#include <string_view>

namespace wispen::cmd {

// The text unchanged when every byte is an ASCII letter, a digit or one of
// ",-./:=@_"; "''" for the empty text; otherwise the text in single quotes,
// each single quote inside written as '\''.
std::string shellQuote(std::string_view text);

}  // namespace wispen::cmd
