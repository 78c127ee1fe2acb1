#include "lib/json/tokens.h"

#include <fmt/core.h>

#include <utility>

#include "lib/json/value.h"

namespace wispen::json {

namespace {

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

Error SyntaxAt(size_t offset, std::string_view what) {
  return errors::Wrap(Error(ErrSyntax), "{} at offset {}", what, offset);
}

}  // namespace

Result<Token> TokenReader::Next() {
  while (pos_ < input_.size() && IsSpace(input_[pos_])) ++pos_;
  Token tok;
  tok.offset = pos_;
  if (pos_ >= input_.size()) return tok;
  const char c = input_[pos_];
  auto single = [&](TokenKind kind) -> Result<Token> {
    ++pos_;
    tok.kind = kind;
    return tok;
  };
  switch (c) {
    case '{': return single(TokenKind::kBeginObject);
    case '}': return single(TokenKind::kEndObject);
    case '[': return single(TokenKind::kBeginArray);
    case ']': return single(TokenKind::kEndArray);
    case ':': return single(TokenKind::kColon);
    case ',': return single(TokenKind::kComma);
    default: break;
  }
  if (c == '"') {
    size_t end = pos_ + 1;
    bool closed = false;
    while (end < input_.size()) {
      const char d = input_[end];
      if (d == '\\') {
        end += 2;
        continue;
      }
      ++end;
      if (d == '"') {
        closed = true;
        break;
      }
    }
    if (!closed) return SyntaxAt(pos_, "unterminated string");
    // The value reader decodes escapes and invalid UTF-8 the one way the
    // rest of the system does.
    auto v = Parse(input_.substr(pos_, end - pos_));
    if (!v) return v.error();
    tok.kind = TokenKind::kString;
    tok.text = std::move(*v->mutable_text());
    pos_ = end;
    return tok;
  }
  if (c == '-' || (c >= '0' && c <= '9')) {
    size_t end = pos_;
    while (end < input_.size()) {
      const char d = input_[end];
      if ((d >= '0' && d <= '9') || d == '-' || d == '+' || d == '.' || d == 'e' || d == 'E') {
        ++end;
      } else {
        break;
      }
    }
    std::string_view digits = input_.substr(pos_, end - pos_);
    auto v = Parse(digits);
    if (!v || !v->is_number()) return SyntaxAt(pos_, fmt::format("invalid number {}", digits));
    tok.kind = TokenKind::kNumber;
    tok.text = std::string(digits);
    pos_ = end;
    return tok;
  }
  for (auto [word, kind] : {std::pair{std::string_view("true"), TokenKind::kTrue},
                            std::pair{std::string_view("false"), TokenKind::kFalse},
                            std::pair{std::string_view("null"), TokenKind::kNull}}) {
    if (input_.substr(pos_, word.size()) == word) {
      pos_ += word.size();
      tok.kind = kind;
      return tok;
    }
  }
  return SyntaxAt(pos_, fmt::format("invalid character '{}'", c));
}

}  // namespace wispen::json
