// A lexical token reader over raw JSON bytes: one token at a time (braces,
// brackets, colons, commas, strings, numbers and the three literals), for
// checks that must see the document as written, such as repeated object keys,
// which `Parse` folds into one member.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "lib/errors/errors.h"

namespace wispen::json {

enum class TokenKind : uint8_t {
  kBeginObject,  // {
  kEndObject,    // }
  kBeginArray,   // [
  kEndArray,     // ]
  kColon,        // :
  kComma,        // ,
  kString,       // text holds the decoded string
  kNumber,       // text holds the number's digits as written
  kTrue,
  kFalse,
  kNull,
  kEnd,  // nothing but white space is left
};

struct Token {
  TokenKind kind = TokenKind::kEnd;
  std::string text;
  // Byte offset of the token's first byte.
  size_t offset = 0;
};

// Reads tokens from `input` (kept by reference; it must outlive the reader).
// The reader checks only the form of each token, not how tokens nest: that is
// the caller's walk. A malformed token fails with ErrSyntax and the reader
// stays at it.
class TokenReader {
 public:
  explicit TokenReader(std::string_view input) : input_(input) {}
  Result<Token> Next();

 private:
  std::string_view input_;
  size_t pos_ = 0;
};

}  // namespace wispen::json
