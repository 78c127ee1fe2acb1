#include "pkg/morvellanobserve/objectkey/objectkey.h"

#include <gtest/gtest.h>

namespace wispen::morvellanobserve::objectkey {
namespace {

TEST(ObjectKeyTest, CleanPart) {
  struct Case {
    std::string_view in, want;
  };
  const Case cases[] = {
      {"  ..  ", ""},
      {"/./", ""},
      {".", ""},
      {"a/b", ""},
      {"\\tmp\\x", "-tmp-x"},
      {"run 42", "run 42"},
      {"//ci//", "ci"},
      {"\xC2\xA0 r1\xE3\x80\x80", "r1"},  // no-break space and ideographic space
      {" /\\/ ", "-"},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(CleanPart(c.in), c.want) << c.in;
}

TEST(ObjectKeyTest, CleanParts) {
  using V = std::vector<std::string>;
  struct Case {
    std::string_view in;
    V want;
  };
  const Case cases[] = {
      {"//agent-traces//ci/../x/", V{"agent-traces", "ci", "x"}},
      {"owner/name", V{"owner", "name"}},
      {"", V{}},
      {"///", V{}},
      {"a/ . /b\\c/", V{"a", "b-c"}},
      {" runs /x", V{"runs", "x"}},
  };
  for (const Case& c : cases) EXPECT_EQ(CleanParts(c.in), c.want) << c.in;
}

TEST(ObjectKeyTest, EscapeName) {
  struct Case {
    std::string_view in, want;
  };
  const Case cases[] = {
      {"a b/c?d/\xC3\xA9", "a%20b/c%3Fd/%C3%A9"}, {"*/a*", "*/a%2A"},
      {"Az09-_.~$&+,:;=@", "Az09-_.~$&+,:;=@"},   {"x//y/", "x//y/"},
      {"%#!\"[]\x01", "%25%23%21%22%5B%5D%01"},   {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(EscapeName(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace wispen::morvellanobserve::objectkey
