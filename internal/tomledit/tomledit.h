// TOML line helpers: recognising a table header line and its dotted key
// path, removing a table with its sub-tables from TOML text, and choosing
// the line ending of added text. Works line by line and keeps every other
// byte (comments, spacing, key order, line endings); it never parses or
// rewrites a whole document. Depends on lib/json and lib/errors, and on
// lib/toml for decoding quoted keys.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "lib/errors/errors.h"

namespace wispen::tomledit {

// What `Header` found on one line.
struct HeaderLine {
  std::vector<std::string> path;
  // "[[...]]", an array of tables.
  bool array = false;
  // False for every line that is not a table header (then the rest is empty).
  bool ok = false;
};

// A table header: "[" or "[[", a dotted key path (bare keys, "basic" strings
// with escapes, 'literal' strings; spaces and tabs around each part and dot),
// the matching closing bracket(s), then only spaces, tabs and an optional "#"
// comment. White space around the line is ignored.
HeaderLine Header(std::string_view line);

struct KeyPart {
  std::string key;
  // The text after the key.
  std::string_view rest;
  bool ok = false;
};
// One key part at the start of `text`: a basic string (decoded; an escape
// that does not decode fails), a literal string (taken verbatim) or the
// longest run of ASCII letters, digits, "_" and "-" (not empty).
KeyPart keyPart(std::string_view text);

struct Removed {
  std::string text;
  // At least one header line matched.
  bool removed = false;
};
// Drops every table whose header path begins with `path` (case-sensitive,
// part by part; arrays of tables too) with its body up to the next header
// that does not match. When the text ends inside a dropped table, the blank
// lines kept before it go as well. A text without such a table comes back
// byte for byte.
Removed RemoveTable(std::string_view text, const std::vector<std::string>& path);

// "\r\n" when the text holds "\r\n"; else "\n" when it holds "\n"; else
// `fallback`.
std::string LineEnding(std::string_view text, std::string_view fallback);

// One operation described as a JSON object, for the developer tool and the
// case files: {"op":"header","line"} gives {"ok":B,"path":[...],"array":B},
// {"op":"remove-table","text","path":[...]} gives {"text":...,"removed":B},
// {"op":"line-ending","text","fallback"} gives {"line_ending":...}.
Result<std::string> ApplyRequest(std::string_view request);

}  // namespace wispen::tomledit
