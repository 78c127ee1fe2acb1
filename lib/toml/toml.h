// TOML documents as plain data, and TOML string values written the way an
// encoder writes them. The TOML reader's exceptions stop here: every failure
// is an error value. Knows nothing of wispen; depends on lib/json and
// lib/errors only (the reader's header stays inside toml.cc).
#pragma once

#include <string>
#include <string_view>

#include "lib/errors/errors.h"
#include "lib/json/value.h"

namespace wispen::toml {

// Decodes a whole TOML document into plain data: tables as objects (keys in
// byte order), arrays as arrays, strings as strings, booleans as booleans,
// integers as numbers whose digits are the decimal integer, floats as numbers
// whose digits always show a point or an exponent ("1.0", "1e+21", "nan",
// "inf", "-inf"), and dates and times as numbers whose digits are their TOML
// text, so no two kinds of value ever compare equal. Fails with the reader's
// message ("line L column C: ...") on text that is not TOML, and on nesting
// deeper than 256 levels.
Result<json::Value> Decode(std::string_view text);

// True for a value Decode gave for a TOML integer; the integer in `out`.
bool AsInteger(const json::Value& v, int64_t& out);

// A string written as a TOML value: a 'literal' string with the content
// unchanged, unless it holds a single quote, a carriage return, a line feed
// or a control character other than the tab (U+0000-U+0008, U+000B, U+000C,
// U+000E-U+001F, U+007F); then a "basic" string with the short escapes for backspace,
// tab, line feed, form feed, carriage return, double quote and backslash
// and \uXXXX for the other control characters. Text that is not valid UTF-8
// cannot be a TOML string and fails with "could not render %q as a TOML
// string".
Result<std::string> RenderString(std::string_view text);

}  // namespace wispen::toml
