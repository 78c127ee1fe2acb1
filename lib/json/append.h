// Appending a value's compact JSON text to a string the caller is building,
// without a writer of its own: the bytes `Encode(v)` gives with the default
// options. Depends only on lib/json/value.h.
#pragma once

#include <string>
#include <string_view>

#include "lib/json/value.h"

namespace wispen::json {

// Appends Encode(v) (compact, object keys in ascending byte order, equal
// keys in the order read) to `out`.
void AppendEncoded(std::string& out, const Value& v);

// Appends `raw` as it stands (already-encoded JSON, such as a member's quoted
// key and colon) and then `s` as AppendQuoted does, growing `out` once for
// both when `s` needs no escape.
void AppendRawThenQuoted(std::string& out, std::string_view raw, std::string_view s);

}  // namespace wispen::json
