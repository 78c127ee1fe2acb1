#include <gtest/gtest.h>

#include <span>
#include <sstream>
#include <string>
#include <vector>

#include "lib/errors/errors.h"

namespace wispen::devkit {
Status RunRedactRule(std::span<const std::string> args, std::istream& in, std::ostream& out);
Status RunRedact(std::span<const std::string> args, std::istream& in, std::ostream& out);
namespace {

std::string RedactRule(const std::string& row, const std::string& input) {
  std::istringstream in(input);
  std::ostringstream out;
  std::vector<std::string> args = {row};
  Status s = RunRedactRule(args, in, out);
  EXPECT_TRUE(s.has_value()) << row;
  return out.str();
}

std::string Redact(const std::string& input) {
  std::istringstream in(input);
  std::ostringstream out;
  Status s = RunRedact({}, in, out);
  EXPECT_TRUE(s.has_value());
  return out.str();
}

// One rule alone goes through the same apply as the full redaction: a
// whole-line rule cleans the rest of its command line, a token rule runs its
// chain.
TEST(DevkitRedact, OneRuleAppliesAsTheFullRedactionDoes) {
  struct Case {
    std::string row, in, out;
  } cases[] = {
      {"21", "curl -u a:pass1111 --proxy-user b:pass2222 https://h.example",
       "curl -u a:[REDACTED] --proxy-user b:[REDACTED] https://h.example"},
      {"21", "curl --user alice:pw1secret https://x\ncurl -u b:pw2secret https://y",
       "curl --user alice:[REDACTED] https://x\ncurl -u b:[REDACTED] https://y"},
      {"21", "curl https://x -o out", "curl https://x -o out"},
      {"37", "AKIAABCDEFGHIJKLMNOP:abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMN end",
       "AKIA[REDACTED]:[REDACTED] end"},
  };
  for (const auto& c : cases) {
    std::string got = RedactRule(c.row, c.in);
    EXPECT_EQ(got, c.out) << "rule " << c.row << ": " << c.in;
    if (c.row == "21") {
      EXPECT_EQ(got, Redact(c.in)) << c.in;
    }
  }
}

TEST(DevkitRedact, UnknownRowIsRefused) {
  for (std::string row : {"0", "75", "x", "1x"}) {
    std::istringstream in("x");
    std::ostringstream out;
    std::vector<std::string> args = {row};
    Status s = RunRedactRule(args, in, out);
    ASSERT_FALSE(s.has_value()) << row;
    EXPECT_EQ(s.error().Message(), "no rule " + row + " (the table has rules 1 to 74)");
  }
}

}  // namespace
}  // namespace wispen::devkit
