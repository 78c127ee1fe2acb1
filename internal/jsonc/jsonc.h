// JSON with comments: a reader of documents that may carry // and /* */
// comments and one trailing comma per container, and a text-preserving editor
// that changes members and elements by key path while every byte outside the
// replaced range stays as it was. New text follows the document's own layout
// (indent unit, line ending, compact or one item per line, spacing after
// colons and commas). Pure functions over text: no files, no state. Depends
// on lib/json and lib/errors only.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lib/errors/errors.h"
#include "lib/json/value.h"

namespace wispen::jsonc {

struct Field;

// A value to write. Kinds: null, a boolean, a string (written with `Quote`),
// number text (written as it is), `Raw` JSON text (inserted unchanged), an
// `Ordered` object (members in the order given), a list, or any other JSON
// value (written compactly by the standard writer, object keys sorted).
struct Value {
  enum class Kind : uint8_t { kNull, kBool, kString, kNumber, kRaw, kOrdered, kList, kJson };
  Kind kind = Kind::kNull;
  bool flag = false;
  // The string, the number text or the raw JSON text.
  std::string text;
  std::vector<Field> fields;
  std::vector<Value> items;
  json::Value other;

  Value();
  ~Value();
  Value(const Value&);
  Value(Value&&) noexcept;
  Value& operator=(const Value&);
  Value& operator=(Value&&) noexcept;
};

struct Field {
  std::string Key;
  Value Val;
};

Value Bool(bool b);
Value String(std::string s);
Value Number(std::string digits);
Value Int(int64_t n);
Value Raw(std::string json_text);
Value Ordered(std::vector<Field> fields);
Value List(std::vector<Value> items);
Value Json(json::Value v);

// An error about a key path ("%q appears more than once", "%q is not a JSON
// object", "%q already exists", "%q is not a JSON array", "the document is
// not a JSON object"). Errors carry this identity.
inline constexpr errors::Sentinel ErrPath{"JSON key path error"};
// True for a key path error.
bool IsPathError(const Error& err);

// The document as decoded values: objects (keys in byte order, of repeated
// keys the later one), lists, strings, booleans, null and numbers kept as
// their digits. A document of nothing but white space and comments gives an
// empty object; a root that is not an object fails with "the document is not
// a JSON object"; a syntax error fails with "line N: ...".
Result<json::Value> Decode(std::string_view text);

// The value rendered compactly and decoded back as `Decode` decodes, so it
// can be compared with what `Decode` read; null when the rendering does not
// decode (a `Raw` that is not JSON).
json::Value Normalize(const Value& value);

// `s` as a JSON string literal, with "<", ">" and "&" left as they are.
std::string Quote(std::string_view s);

// A new document holding the fields, in the style detected from `text`:
// one member per line, ": " after keys, ending in the line ending; no fields
// give "{}" and the line ending.
std::string NewDocument(const std::vector<Field>& fields, std::string_view text);

// Whether the key path can be edited unambiguously: the parse error; nothing
// for an empty document; a path key repeated or naming a non-object; and,
// when the whole path exists, the key repeated in the innermost object.
Status CheckPath(std::string_view text, const std::vector<std::string>& path, std::string_view key);

struct Inserted {
  std::string text;
  // Objects created along the path.
  int created = 0;
};
// Adds the member, which must not exist yet ("%q already exists"), creating
// the missing objects along the path. An empty document becomes a fresh
// document (its comments are not kept); a root that is not an object fails.
Result<Inserted> InsertMember(std::string_view text, const std::vector<std::string>& path,
                              std::string_view key, const Value& value);

// Replaces the value of an existing member in place (a repeated key fails),
// or inserts the member as `InsertMember` does.
Result<std::string> SetMember(std::string_view text, const std::vector<std::string>& path,
                              std::string_view key, const Value& value);

// The member's value as plain JSON text (no comments, no white space, no
// trailing commas); nullopt for any parse or path problem or an absent key.
// Of a repeated key the first occurrence counts.
std::optional<std::string> RawMember(std::string_view text, const std::vector<std::string>& path,
                                     std::string_view key);

// Removes the member and then up to `prune` enclosing members that would be
// left holding an empty object. An empty document, a non-object root, a
// missing path or key leave the text unchanged; a repeated key fails.
Result<std::string> RemoveMember(std::string_view text, const std::vector<std::string>& path,
                                 std::string_view key, int prune);

struct Appended {
  std::string text;
  // The member did not exist and was created holding a one-element list.
  bool created = false;
};
// Appends the value to the list the member holds, or creates the member.
Result<Appended> AppendElement(std::string_view text, const std::vector<std::string>& path,
                               std::string_view key, const Value& value);

// Removes every element of the member's list for which `match` (given the
// decoded element) is true, re-reading the text after each removal; with
// `drop_empty`, removing the last element removes the whole member. A
// missing path, key or list leaves the text as it is.
Result<std::string> RemoveElements(std::string_view text, const std::vector<std::string>& path,
                                   std::string_view key,
                                   const std::function<bool(const json::Value&)>& match,
                                   bool drop_empty);

}  // namespace wispen::jsonc

namespace wispen::jsonc {

// One edit described as a JSON object, for the developer tool and the case
// files: {"op","text","path","key","value","value_raw","prune","drop_empty",
// "match"} with op decode, check, insert, set, raw, remove, append or
// remove-elements. A JSON object in "value" is written as an ordered object
// in its member order, "value_raw" as raw JSON text; "match" removes the
// elements whose decoded value equals it. The answer is one JSON line:
// {"value":...}, {"ok":true}, {"text":...,"created":N|B}, {"found":B,"raw":...}
// or {"text":...}; an operation's failure is its error.
Result<std::string> ApplyRequest(std::string_view request);

}  // namespace wispen::jsonc
