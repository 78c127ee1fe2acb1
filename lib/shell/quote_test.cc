#include "lib/shell/quote.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace wispen::shell {
namespace {

// Each quoted text, given to the real shell, comes back as the same one word.
TEST(SingleQuote, TheShellReadsBackTheSameWord) {
  const std::string cases[] = {
      "", "plain", "it's", "''", "a b\tc\nd", "$HOME `id` \\ \"x\"", "-n", "*?[a]", "\xc3\xa9\xff"};
  for (const std::string& text : cases) {
    std::string quoted = SingleQuote(text);
    ASSERT_EQ(quoted.front(), '\'');
    std::string cmd = "printf '%s|' " + quoted;
    FILE* p = ::popen(cmd.c_str(), "r");
    ASSERT_NE(p, nullptr);
    std::string out;
    char buf[256];
    for (size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
    ASSERT_EQ(::pclose(p), 0) << cmd;
    EXPECT_EQ(out, text + "|") << quoted;
  }
  EXPECT_EQ(SingleQuote("it's"), "'it'\\''s'");
}

}  // namespace
}  // namespace wispen::shell
