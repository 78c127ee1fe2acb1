// A parser of POSIX shell and bash syntax into the tree of lib/shell/ast.h,
// and bash brace expansion (lib/shell/brace.h). Nothing here runs, expands
// or reads anything: the tree only says what the text is. Depends on nothing
// but the standard library and fmt.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "lib/shell/ast.h"

namespace wispen::shell {

// A syntax error. `offset` is the byte where the offending construct starts
// (for input that ended too early: the opening quote, bracket, keyword,
// operator or here-document that was still open). `incomplete` is true when
// the text merely ended before that construct was closed.
struct SyntaxError {
  uint32_t offset = 0;
  bool incomplete = false;
  std::string message;  // "LINE:COL: what", lines and columns from 1
};

struct ParseResult {
  std::unique_ptr<File> file;        // null when `error` is set
  std::optional<SyntaxError> error;  // the first error; parsing stops there
};

// Parses `src` as bash. Comments are dropped. Nesting deeper than
// kMaxNesting levels of commands, substitutions or quotes is refused with a
// (complete-input) syntax error, so recursion and memory stay bounded.
ParseResult Parse(std::string_view src);

inline constexpr int kMaxNesting = 200;

}  // namespace wispen::shell
