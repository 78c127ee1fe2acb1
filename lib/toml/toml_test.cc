#include "lib/toml/toml.h"

#include <gtest/gtest.h>

#include "lib/json/writer.h"

namespace wispen::toml {
namespace {

TEST(TomlDecode, KindsStayApart) {
  auto v = Decode("a = 1\nb = 1.0\nc = \"1\"\nd = 1979-05-27\n[[t]]\nx = [true, 2]\n");
  ASSERT_TRUE(v) << v.error().Message();
  EXPECT_EQ(json::Encode(*v), R"({"a":1,"b":1.0,"c":"1","d":1979-05-27,"t":[{"x":[true,2]}]})");
  EXPECT_FALSE(*v->Find("a") == *v->Find("b"));
  int64_t n = 0;
  EXPECT_TRUE(AsInteger(*v->Find("a"), n));
  EXPECT_EQ(n, 1);
  EXPECT_FALSE(AsInteger(*v->Find("b"), n));
  EXPECT_FALSE(AsInteger(*v->Find("c"), n));
}

TEST(TomlDecode, ErrorsAreValues) {
  for (std::string_view bad : {"a = ", "a = 1\na = 2\n", "[x\n", "hooks = []\n[[hooks]]\n"}) {
    auto v = Decode(bad);
    ASSERT_FALSE(v) << bad;
    EXPECT_EQ(v.error().Message().rfind("toml: line ", 0), 0u) << v.error().Message();
  }
}

TEST(TomlRender, LiteralOrBasic) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"plain", "'plain'"},
      {"tab\there \"q\" \\", "'tab\there \"q\" \\'"},
      {"it's", "\"it's\""},
      {"a\nb\r\"\\\b\f", "\"a\\nb\\r\\\"\\\\\\b\\f\""},
      {std::string("x\x01\x7f", 3) + "\t", "\"x\\u0001\\u007F\\t\""},
      {"", "''"},
  };
  for (const Case& c : cases) {
    auto got = RenderString(c.in);
    ASSERT_TRUE(got) << c.in;
    EXPECT_EQ(*got, c.want) << c.in;
    // What is written reads back as the same text.
    auto back = Decode("v = " + *got + "\n");
    ASSERT_TRUE(back) << *got;
    EXPECT_EQ(back->Find("v")->text(), c.in);
  }
  auto bad = RenderString("\xff");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "could not render \"\\xff\" as a TOML string");
}

}  // namespace
}  // namespace wispen::toml
