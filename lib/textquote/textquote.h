// Quoting of texts for messages: a text in double quotes with special
// characters escaped, the form every user-facing error uses when it names a
// value that came from outside. Depends on lib/unicode and ICU character
// properties only.
#pragma once

#include <string>
#include <string_view>

namespace wispen::textquote {

// `text` in double quotes: `"` and `\` escaped with a backslash; \a \b \f \n
// \r \t \v by name; other control bytes and DEL as \xNN; each byte that is not
// part of valid UTF-8 as \xNN; every other character that is not printable
// (not a letter, mark, number, punctuation or symbol, and not the ASCII
// space: C1 controls, format characters such as U+FEFF and the bidirectional
// overrides, spaces and separators such as U+00A0 and U+2028, private-use and
// unassigned code points) as \uXXXX, or \UXXXXXXXX above U+FFFF; printable
// characters kept as they are.
std::string Quote(std::string_view text);

// `text` in double quotes, byte by byte: `"` and `\` escaped with a
// backslash; \n \r \t by name; other control bytes and DEL as \xNN; every
// other byte kept as it is, so UTF-8 (valid or not) passes through unchanged.
std::string QuoteBytes(std::string_view text);

// `text` as it is, but with every character that could drive a terminal or
// turn the text around shown as a visible escape, so that text an agent or a
// session store wrote (commands, prompts, paths, ids, model names, messages)
// can neither set a window title, plant a link or clear a screen nor show a
// command reversed: C0 controls and DEL as \xNN, C1 controls (U+0080 to
// U+009F) as \u00NN, the bidirectional embeddings, overrides and isolates
// (U+202A to U+202E, U+2066 to U+2069) as \uXXXX, and each byte that is not
// part of valid UTF-8 (a lone 0x9B is a control to an 8-bit terminal) as
// \xNN. Everything else, backslashes included, is kept, and no quotes are
// added. This is the one form every text report gives such text, whatever
// its output is: a pager, `tee` or a multiplexer passes a pipe's bytes on to
// a terminal. The result is valid UTF-8.
std::string EscapeControl(std::string_view text);

// EscapeControl for a text of several lines (a prompt, a command, a tool's
// output, a message): line feeds and tabs are kept; everything else is
// escaped as EscapeControl escapes it, carriage returns included.
std::string EscapeControlLines(std::string_view text);

}  // namespace wispen::textquote
