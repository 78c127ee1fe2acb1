// The small text-preserving edits the configurators and the VS Code status
// need: JSON with comments (decode, set one top-level member) and TOML lines
// (remove a table and its sub-tables, tell the line ending). Everything
// outside the bytes an edit must change is kept.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "lib/errors/errors.h"
#include "lib/json/value.h"

namespace wispen::endpoint::harness::textedit {

// Decodes JSON with line and block comments and trailing commas; numbers keep
// their digits. An empty or comment-only text is an empty object; a top level
// other than an object fails with "the document is not a JSON object".
Result<json::Value> DecodeJSONC(std::string_view text);

// Sets the top-level member `key` to `value_json` (already-encoded JSON) and
// returns the new text. An existing member has its value replaced in place; a
// missing one is inserted after the last member, in the indentation of the
// first (four spaces when there is none); an empty text becomes a new object.
// Comments and all other text stay. A key present more than once fails with
// "%q appears more than once"; a text that does not parse fails with the
// reader's error.
Result<std::string> SetMember(std::string_view text, std::string_view key,
                              std::string_view value_json);

// Removes every table whose header's key path begins with `path` (the header
// line and its body up to the next header of a table that does not), keeping
// every other line byte for byte; when the text ends inside a removed table,
// blank lines left at the end are dropped. `removed` tells whether anything
// was removed.
struct RemoveResult {
  std::string text;
  bool removed = false;
};
RemoveResult RemoveTable(std::string_view text, const std::vector<std::string>& path);

// "\r\n" when the text holds one, "\n" when it holds a line feed, else
// `fallback`.
std::string_view LineEnding(std::string_view text, std::string_view fallback);

}  // namespace wispen::endpoint::harness::textedit
