// Byte-level edits of strict JSON text: scanning the members of an object and
// the elements of an array, deleting one item, and inserting one keyed member
// or unkeyed element laid out like the items already there. Every byte outside
// the cut or inserted range stays as it was. The scanners do not validate:
// callers pass text a strict JSON reader accepted; on other text the offsets
// are meaningless (never out of range). Internal to internal/endpoint/hooks.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace wispen::json {
class Value;
}

namespace wispen::endpoint::hooks::detail {

struct jsonSpan {
  int64_t start = 0;
  int64_t end = 0;  // just past the last byte
};

struct jsonMember {
  std::string key;  // decoded; "" when the key does not decode
  jsonSpan span;    // from the key's opening quote to the end of the value
  jsonSpan value;
};

struct jsonObject {
  int64_t open = 0;   // the "{"
  int64_t close = 0;  // where the scan stopped: the "}" in well-formed text
  std::vector<jsonMember> members;
  // The key whose second occurrence comes first in document order, or "".
  std::optional<std::string> duplicateKey() const;
  // The first member with exactly this key, or nullptr / -1.
  const jsonMember* member(std::string_view key) const;
  int index(std::string_view key) const;
  std::vector<jsonSpan> memberSpans() const;
};

struct jsonArray {
  int64_t open = 0;
  int64_t close = 0;
  std::vector<jsonSpan> elements;
};

bool isJSONSpace(char c);
int64_t skipJSONSpace(std::string_view bytes, int64_t offset);
// Just past the closing quote of the string opening at `offset` (a backslash
// skips the next byte); the end of the text without one.
int64_t scanJSONString(std::string_view bytes, int64_t offset);
// Just past the value starting at `offset`.
int64_t scanJSONValue(std::string_view bytes, int64_t offset);
jsonObject scanJSONObject(std::string_view bytes, int64_t open);
jsonArray scanJSONArray(std::string_view bytes, int64_t open);

// The text without item `index` of a list: a lone item goes with the white
// space around it (the brackets then touch), the first of several up to the
// next item, any later one from the end of the item before it.
std::string deleteJSONListItem(std::string_view bytes, const std::vector<jsonSpan>& items,
                               size_t index);

// The text with one more item after the last one of the list between `open`
// and `close`: its line ending, indentation and, for a keyed member, the
// separator of the first member (`separator`, the bytes between its key and
// its value) follow what is there. `value` is compact JSON.
std::string insertJSONListItem(std::string_view bytes, int64_t open, int64_t close,
                               const std::vector<jsonSpan>& items, bool keyed, std::string_view key,
                               std::string_view value, std::optional<std::string> separator);
// The bytes between a member's key and its value.
std::string jsonMemberSeparator(std::string_view bytes, const jsonMember& member);

// The first indented line's leading spaces and tabs, else two spaces.
std::string jsonIndentUnit(std::string_view bytes);
// The spaces and tabs that start the line holding `offset` (up to it).
std::string jsonLineIndent(std::string_view bytes, int64_t offset);

// A text as a compact JSON string with "<", ">" and "&" left as they are.
std::string marshalCrushString(std::string_view text);
// Compact JSON laid out one member or element per line: every line after the
// first starts with `prefix` and `step` once per nesting level, ": " after
// keys, empty containers kept as "{}" and "[]", "\n" as the line break.
std::string indentJSON(std::string_view compact, std::string_view prefix, std::string_view step);

// The text `bytes` (a JSON object) edited into `after` with every member
// that did not change left byte for byte: members gone are cut out, new ones
// added after the last, changed values replaced in place (objects on both
// sides edited member by member). Nullopt when the result would not read as
// `after` (members reordered, a repeated key, a top level that is not an
// object): the caller then writes `after` itself.
std::optional<std::string> spliceJSONDocument(std::string_view bytes, const json::Value& after);

}  // namespace wispen::endpoint::hooks::detail
