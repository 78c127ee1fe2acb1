#include <gtest/gtest.h>

#include "lib/cli/cli.h"

namespace wispen::cli {
namespace {

using std::chrono::hours;
using std::chrono::milliseconds;
using std::chrono::minutes;
using std::chrono::nanoseconds;
using std::chrono::seconds;

TEST(ParseDurationTest, Forms) {
  struct Case {
    const char* text;
    nanoseconds want;
  };
  const Case cases[] = {
      {"0", nanoseconds(0)},
      {"90s", seconds(90)},
      {"1h30m", minutes(90)},
      {"-1h", hours(-1)},
      {"+5m", minutes(5)},
      {"1.5h", minutes(90)},
      {".5s", milliseconds(500)},
      {"250ms", milliseconds(250)},
      {"3us", nanoseconds(3000)},
      {"3\xC2\xB5s", nanoseconds(3000)},
      {"1ns", nanoseconds(1)},
      {"2h45m30.5s", hours(2) + minutes(45) + milliseconds(30500)},
      {"9223372036854775807ns", nanoseconds(INT64_MAX)},
      {"-9223372036854775808ns", nanoseconds(INT64_MIN)},
  };
  for (const auto& c : cases) {
    auto d = ParseDuration(c.text);
    ASSERT_TRUE(d) << c.text << ": " << d.error().Message();
    EXPECT_EQ(d->count(), c.want.count()) << c.text;
  }
}

TEST(ParseDurationTest, Errors) {
  struct Case {
    const char* text;
    const char* want;
  };
  const Case cases[] = {
      {"", "invalid duration \"\""},
      {"-", "invalid duration \"-\""},
      {"5", "missing unit in duration \"5\""},
      {"7d", "unknown unit \"d\" in duration \"7d\""},
      {"1h-5m", "unknown unit \"h-\" in duration \"1h-5m\""},
      {"1h 5m", "unknown unit \"h \" in duration \"1h 5m\""},
      {".s", "invalid duration \".s\""},
      {"9223372036854775808ns", "invalid duration \"9223372036854775808ns\""},
      {"3000000h", "invalid duration \"3000000h\""},
      // Values are quoted with escapes, the way every message quotes them.
      {"1\a", "unknown unit \"\\a\" in duration \"1\\a\""},
      {"\xc2\x85", "invalid duration \"\\u0085\""},
  };
  for (const auto& c : cases) {
    auto d = ParseDuration(c.text);
    ASSERT_FALSE(d) << c.text;
    EXPECT_EQ(d.error().Message(), c.want);
  }
}

TEST(FormatDurationTest, GoRendering) {
  EXPECT_EQ(FormatDuration(nanoseconds(0)), "0s");
  EXPECT_EQ(FormatDuration(seconds(90)), "1m30s");
  EXPECT_EQ(FormatDuration(hours(1)), "1h0m0s");
  EXPECT_EQ(FormatDuration(milliseconds(1500)), "1.5s");
  EXPECT_EQ(FormatDuration(milliseconds(250)), "250ms");
  EXPECT_EQ(FormatDuration(nanoseconds(1500)), "1.5\xC2\xB5s");
  EXPECT_EQ(FormatDuration(-minutes(2)), "-2m0s");
  EXPECT_EQ(FormatDuration(nanoseconds(INT64_MIN)), "-2562047h47m16.854775808s");
}

TEST(FlagTest, SetAndRender) {
  FlagSet set;
  Flag& b = set.Bool("force", 'f', false, "");
  Flag& s = set.String("name", 0, "x", "");
  Flag& i = set.Int("count", 'c', 3, "");
  Flag& d = set.Duration("wait", 0, seconds(5), "");
  Flag& l = set.StringSlice("tag", 0, {"def"}, "");

  EXPECT_EQ(b.Value(), "false");
  EXPECT_EQ(d.DefaultValue(), "5s");
  EXPECT_EQ(l.Value(), "[def]");
  EXPECT_FALSE(b.changed);

  ASSERT_TRUE(b.Set("true"));
  ASSERT_TRUE(s.Set(""));
  ASSERT_TRUE(i.Set("-42"));
  ASSERT_TRUE(d.Set("1h30m"));
  ASSERT_TRUE(l.Set("a,b"));
  ASSERT_TRUE(l.Set("c"));
  EXPECT_TRUE(b.Bool());
  EXPECT_TRUE(b.changed);
  EXPECT_EQ(s.String(), "");
  EXPECT_EQ(i.Int(), -42);
  EXPECT_EQ(d.Duration(), minutes(90));
  EXPECT_EQ(l.StringSlice(), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(l.Value(), "[a,b,c]");
  EXPECT_EQ(d.Value(), "1h30m0s");

  EXPECT_EQ(b.Set("maybe").error().Message(), "parsing \"maybe\": invalid syntax");
  EXPECT_EQ(i.Set("12x").error().Message(), "parsing \"12x\": invalid syntax");
  EXPECT_EQ(i.Set("99999999999999999999").error().Message(),
            "parsing \"99999999999999999999\": value out of range");
  EXPECT_FALSE(d.Set("7d"));

  // Quoted fields may hold commas.
  Flag& q = set.StringSlice("q", 0, {}, "");
  ASSERT_TRUE(q.Set(R"("a,b",c,"say ""hi""",)"));
  EXPECT_EQ(q.StringSlice(), (std::vector<std::string>{"a,b", "c", "say \"hi\"", ""}));
  EXPECT_FALSE(q.Set(R"("open)"));
  EXPECT_FALSE(q.Set(R"("a"b)"));
  // An array flag takes each occurrence whole, commas and quotes included.
  Flag& arr = set.StringArray("dir", 0, {}, "");
  ASSERT_TRUE(arr.Set("/a,b"));
  ASSERT_TRUE(arr.Set(R"("c")"));
  EXPECT_EQ(arr.StringSlice(), (std::vector<std::string>{"/a,b", R"("c")"}));
  EXPECT_EQ(arr.TypeName(), "stringArray");
  EXPECT_EQ(set.LookupShort('c'), &i);
  EXPECT_EQ(set.Lookup("tag"), &l);
  EXPECT_EQ(set.Lookup("nosuch"), nullptr);
}

// The set hook sees every successful set, and no failed one.
TEST(FlagTest, OnSetSeesEverySuccessfulSet) {
  FlagSet set;
  Flag& i = set.Int("count", 0, 3, "");
  std::vector<std::string> seen;
  i.on_set = [&](const Flag& f) { seen.push_back(f.Value()); };
  ASSERT_TRUE(i.Set("4"));
  EXPECT_FALSE(i.Set("x"));
  ASSERT_TRUE(i.Set("5"));
  EXPECT_EQ(seen, (std::vector<std::string>{"4", "5"}));
}

}  // namespace
}  // namespace wispen::cli
