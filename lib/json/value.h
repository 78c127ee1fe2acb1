// JSON values and reading. A `Value` keeps every number's original digits and
// each object's members in the order read; the reader replaces invalid UTF-8
// with U+FFFD, reports trailing data and can read a stream of values.
// Depends only on lib/errors; knows nothing of wispen's records.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "lib/errors/errors.h"

namespace wispen::json {

// A text that is not JSON. Errors carry this identity and say what was found
// and at which byte offset.
inline constexpr errors::Sentinel ErrSyntax{"invalid JSON"};
// A value was followed by something other than white space.
inline constexpr errors::Sentinel ErrTrailingData{"trailing data after the JSON value"};
// The input ended before a value (an empty text, or a stream read past its end).
inline constexpr errors::Sentinel ErrEndOfInput{"unexpected end of JSON input"};
// A decoded value does not fit the destination (a text where a number belongs).
inline constexpr errors::Sentinel ErrType{"JSON value of the wrong type"};

enum class Kind : uint8_t { kNull, kBool, kNumber, kString, kArray, kObject };

// "null", "bool", "number", "string", "array" or "object".
std::string_view KindName(Kind kind);

struct Member;
namespace detail {
struct ValueAccess;
}  // namespace detail

// One JSON value. Default-constructed it is null. Numbers hold their digits as
// text exactly as read (or as formatted when built from a C++ number), so a
// value read and written again keeps "1.50" and "1e2" as they were.
class Value {
 public:
  Value() = default;
  // The copies and the destructor walk the whole tree: defined once, in
  // value.cc, rather than built again by every optimised file holding values.
  Value(const Value& other);
  Value(Value&& other) noexcept = default;
  Value& operator=(const Value& other);
  Value& operator=(Value&& other) noexcept = default;
  ~Value();

  static Value Bool(bool b);
  static Value String(std::string text);
  // A number from JSON number text; the text is not checked here.
  static Value Number(std::string digits);
  static Value Int(int64_t n);
  static Value Uint(uint64_t n);
  // Shortest text that reads back to `d`; a non-finite `d` gives null.
  static Value Double(double d);
  // (Overloads rather than `= {}` defaults: a default argument of a vector
  // of the class being defined, or of a type declared only, is refused by
  // some compilers.)
  static Value Array();
  static Value Array(std::vector<Value> items);
  static Value Object();
  static Value Object(std::vector<Member> members);

  Kind kind() const { return kind_; }
  bool is_null() const { return kind_ == Kind::kNull; }
  bool is_bool() const { return kind_ == Kind::kBool; }
  bool is_number() const { return kind_ == Kind::kNumber; }
  bool is_string() const { return kind_ == Kind::kString; }
  bool is_array() const { return kind_ == Kind::kArray; }
  bool is_object() const { return kind_ == Kind::kObject; }

  // The flag; false for any other kind.
  bool AsBool() const { return kind_ == Kind::kBool && bool_; }
  // The text of a string, or the digits of a number; empty otherwise.
  const std::string& text() const;
  // The text of a string or number for moving out; null for other kinds.
  std::string* mutable_text();
  // The number as an integer when its text is an integer in range (no
  // fraction, no exponent); nullopt otherwise.
  std::optional<int64_t> AsInt64() const;
  std::optional<uint64_t> AsUint64() const;
  // The number as a double; nullopt for other kinds or out-of-range numbers.
  std::optional<double> AsDouble() const;

  // Elements of an array (empty for other kinds). Mutable access turns a
  // value of any other kind into an empty array first.
  const std::vector<Value>& items() const;
  std::vector<Value>& mutable_items();
  void Append(Value v);

  // Members of an object in the order read or set (empty for other kinds).
  // Mutable access turns a value of any other kind into an empty object.
  const std::vector<Member>& members() const;
  std::vector<Member>& mutable_members();
  // The member's value, or null when absent or this is not an object.
  const Value* Find(std::string_view key) const;
  Value* Find(std::string_view key);
  // Replaces the member in place, or appends it; turns a non-object into an
  // object first.
  void Set(std::string key, Value v);
  // Removes the member; true when it was there.
  bool Erase(std::string_view key);

  // Elements or members; 0 for scalars.
  size_t size() const;

  // The source text of this value when read with `ParseOptions::keep_raw`;
  // empty otherwise (and for values built in code).
  const std::string& raw() const;
  void set_raw(std::string raw);

  // Deep equality; numbers compare by their digits, objects by members in
  // order. The raw text is ignored.
  friend bool operator==(const Value& a, const Value& b);

 private:
  friend struct detail::ValueAccess;
  // One payload per kind keeps a value small: strings and numbers hold
  // text, arrays and objects their elements.
  using Payload =
      std::variant<std::monostate, std::string, std::vector<Value>, std::vector<Member>>;
  Kind kind_ = Kind::kNull;
  bool bool_ = false;
  Payload payload_;
  std::shared_ptr<const std::string> raw_;
};

struct Member {
  std::string key;
  Value value;
  friend bool operator==(const Member& a, const Member& b) = default;
};

struct ParseOptions {
  // Store each value's source text (see `Value::raw`).
  bool keep_raw = false;
  // Deeper nesting of arrays and objects is refused as a syntax error. The
  // reader recurses once per level; this bound keeps it well inside any
  // thread's stack, also in unoptimised builds.
  int max_depth = 1000;
  // Keep every repeated key of an object as its own member, in the order
  // read, instead of folding it into the first one. Decoding such a value
  // into a record lets the last of the repeated keys win, as a lenient
  // decoder of other programs' files does.
  bool keep_duplicate_keys = false;
};

// Reads exactly one JSON value. White space around it is allowed; anything
// else after it fails with ErrTrailingData, an empty text with ErrEndOfInput.
// Invalid UTF-8 in strings, and unpaired surrogate escapes, become U+FFFD.
// A repeated object key keeps its first position and its last value (unless
// `keep_duplicate_keys`).
Result<Value> Parse(std::string_view text, const ParseOptions& options = {});

// The source text of the top-level object member `key` of `text` (the last
// one when repeated); nullopt when `text` is an object without it. Fails when
// `text` is not a JSON object.
Result<std::optional<std::string>> MemberRaw(std::string_view text, std::string_view key);

// A place in a text: 1-based line and column, the column counted in bytes.
struct TextPosition {
  size_t line = 1;
  size_t column = 1;
};
// The line and column of byte `offset` of `text` (an offset past the end is
// taken as the end).
TextPosition PositionOf(std::string_view text, size_t offset);
// Where `Parse` of `text` fails: the byte a syntax error names, the end of a
// text that ends early, or the start of what follows the value. nullopt
// when `text` parses.
std::optional<TextPosition> FailurePosition(std::string_view text,
                                            const ParseOptions& options = {});

// Reads a stream of JSON values separated by optional white space.
class Reader {
 public:
  explicit Reader(std::string_view input, ParseOptions options = {});

  // True when anything but white space is left.
  bool More();
  // Reads the next value. At the end of input fails with ErrEndOfInput; after
  // a syntax error the reader stays at the failing position.
  Result<Value> Next();
  // Byte offset of the next unread byte.
  size_t Offset() const { return pos_; }

 private:
  std::string_view input_;
  ParseOptions options_;
  size_t pos_ = 0;
};

// True when `s` is valid UTF-8 (no surrogates, no overlong forms).
bool ValidUtf8(std::string_view s);

}  // namespace wispen::json
