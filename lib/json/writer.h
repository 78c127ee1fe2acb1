// JSON writing: a streaming `Writer` that emits members in the order the
// caller gives them, compact or with two-space indent. Texts are escaped so a
// line is safe to embed anywhere: "<" ">" "&" as \u003c \u003e \u0026, U+2028
// and U+2029 escaped, each invalid UTF-8 byte written as \ufffd.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "lib/json/value.h"

namespace wispen::json {

struct WriteOptions {
  // Two-space indent with one member or element per line, ": " after keys.
  bool indent = false;
  // Objects of a `Value` are written with keys in ascending byte order; set
  // this to keep the order they were read in instead.
  bool keep_value_order = false;
};

// Appends `s` as a quoted JSON string with the escapes described above.
void AppendQuoted(std::string& out, std::string_view s);
// The shortest decimal text that reads back to `d`: plain form, or exponent
// form ("1e-7", "1e+21") below 1e-6 and from 1e21 in magnitude. Non-finite
// values give "null".
std::string FormatDouble(double d);

class Writer {
 public:
  explicit Writer(WriteOptions options = {}) : options_(options) {}

  void BeginObject();
  void EndObject();
  void BeginArray();
  void EndArray();
  // The key of the next member; must be followed by exactly one value.
  void Key(std::string_view key);

  void Null();
  void Bool(bool b);
  void Int(int64_t n);
  void Uint(uint64_t n);
  void Double(double d);
  void String(std::string_view s);
  // Number text written as is (the digits a `Value` kept).
  void Number(std::string_view digits);
  // Already-encoded JSON written as one value, unchanged.
  void Raw(std::string_view json);
  // Already-encoded JSON written as one value in this writer's layout: with
  // indent, re-indented to sit at the current depth; without, compacted (see
  // `Reindent`).
  void RawIndented(std::string_view json);
  // A whole value; objects in byte order of keys unless keep_value_order.
  void Write(const Value& v);

  const std::string& str() const { return out_; }
  std::string Take() { return std::move(out_); }

 private:
  void BeforeValue();
  void Open(char c);
  void Close(char c);
  void Newline();

  struct Level {
    bool first = true;
  };
  WriteOptions options_;
  std::string out_;
  std::vector<Level> stack_;
  bool after_key_ = false;
};

// The value as JSON text.
std::string Encode(const Value& v, const WriteOptions& options = {});

// Valid JSON text `raw` laid out again as a value that starts at nesting
// `depth` of a two-space-indented document: white space between tokens is
// dropped, each member and element goes on a line of its own, indented two
// spaces per level below `depth`, and empty objects and arrays stay "{}" and
// "[]". A negative depth compacts instead (no white space at all). Tokens are
// kept as written (numbers keep their digits, escapes stay as they are),
// except that "<", ">", "&", U+2028 and U+2029 inside strings are escaped as
// the writer escapes them. Text that is not valid JSON is laid out as far as
// its tokens allow; callers pass text the reader accepted.
std::string Reindent(std::string_view raw, int depth);

// An object of already-encoded member values with keys in ascending byte
// order, two-space indent and no final newline; each value is re-indented to
// its depth.
std::string EncodeRawMap(const std::map<std::string, std::string>& members);

}  // namespace wispen::json
