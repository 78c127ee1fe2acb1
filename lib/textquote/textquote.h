// Quoting of texts for messages: a text in double quotes with special
// characters escaped, the form every user-facing error uses when it names a
// value that came from outside. Depends on nothing.
#pragma once

#include <string>
#include <string_view>

namespace wispen::textquote {

// `text` in double quotes: `"` and `\` escaped with a backslash; \a \b \f \n
// \r \t \v by name; other control bytes and DEL as \xNN; each byte that is not
// part of valid UTF-8 as \xNN; U+0080..U+009F, U+2028, U+2029 and U+FEFF as
// \uXXXX; every other character kept as it is.
std::string Quote(std::string_view text);

}  // namespace wispen::textquote
