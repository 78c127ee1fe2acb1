#include "lib/tabwriter/tabwriter.h"

#include <gtest/gtest.h>

#include <string>

namespace wispen::tabwriter {
namespace {

TEST(Align, PadsColumnsWithinEachBlock) {
  const Options o{.min_width = 2, .tab_width = 4, .padding = 2, .pad_char = ' '};
  struct Case {
    std::string name, input, want;
  } cases[] = {
      {"two columns", "a\tbb\tc\nccc\td\te\n", "a    bb  c\nccc  d   e\n"},
      {"last cell not padded", "x\tlong text\ny\tz", "x  long text\ny  z"},
      {"min width", "\tb\n", "  b\n"},
      {"a line without tabs ends the block", "a\tb\nplain\nlonger\tc\n",
       "a  b\nplain\nlonger  c\n"},
      {"a shorter line ends only the inner block", "a\tb\tc\naaaa\tb\nx\ty\tz\n",
       "a     b  c\naaaa  b\nx     y  z\n"},
      {"utf-8 counts characters", "é\tx\nab\ty\n", "é   x\nab  y\n"},
      {"empty text", "", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(Align(c.input, o), c.want) << c.name;
}

}  // namespace
}  // namespace wispen::tabwriter
