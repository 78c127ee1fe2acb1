#include "lib/json/tokens.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace wispen::json {
namespace {

// Renders the tokens of `input` as one compact line: delimiters as
// themselves, strings as s(text), numbers as n(digits), literals by name.
std::string Render(std::string_view input) {
  TokenReader r(input);
  std::string out;
  for (;;) {
    auto t = r.Next();
    if (!t) return out + "ERR";
    switch (t->kind) {
      case TokenKind::kEnd: return out;
      case TokenKind::kBeginObject: out += "{"; break;
      case TokenKind::kEndObject: out += "}"; break;
      case TokenKind::kBeginArray: out += "["; break;
      case TokenKind::kEndArray: out += "]"; break;
      case TokenKind::kColon: out += ":"; break;
      case TokenKind::kComma: out += ","; break;
      case TokenKind::kString: out += "s(" + t->text + ")"; break;
      case TokenKind::kNumber: out += "n(" + t->text + ")"; break;
      case TokenKind::kTrue: out += "true"; break;
      case TokenKind::kFalse: out += "false"; break;
      case TokenKind::kNull: out += "null"; break;
    }
  }
}

TEST(TokenReader, ReadsEachTokenAsWritten) {
  struct Case {
    std::string input, want;
  } cases[] = {
      {"", ""},
      {"  \n", ""},
      {R"({"a": [1, -2.5e3, true, false, null]})", "{s(a):[n(1),n(-2.5e3),true,false,null]}"},
      {R"({"a":1,"a":2})", "{s(a):n(1),s(a):n(2)}"},
      {R"("\u0041\"\\")", "s(A\"\\)"},
      {"]]", "]]"},
      {R"("open)", "ERR"},
      {"1.2.3", "ERR"},
      {"nul", "ERR"},
      {"{x}", "{ERR"},
  };
  for (const auto& c : cases) EXPECT_EQ(Render(c.input), c.want) << c.input;
}

}  // namespace
}  // namespace wispen::json
