#include "internal/sessionsync/fields.h"

#include <gtest/gtest.h>

#include <chrono>
#include <limits>
#include <string>
#include <vector>

#include "lib/json/writer.h"
#include "lib/sys/sys.h"
#include "lib/testutil/testutil.h"

namespace wispen::sessionsync {
namespace {

json::Value FieldsValueOf(std::string_view text) {
  auto v = json::Parse(text);
  EXPECT_TRUE(v) << text;
  return v ? *v : json::Value();
}

// Text members are trimmed; anything but a string member of an object reads
// as empty, and the first non-blank of several keys wins.
TEST(FieldsTest, TextMembers) {
  const json::Value obj = FieldsValueOf(R"({"a":"  x ","b":"   ","n":3,"o":{"k":"v"}})");
  EXPECT_EQ(TrimmedText(&obj, "a"), "x");
  EXPECT_EQ(TrimmedText(&obj, "b"), "");
  EXPECT_EQ(TrimmedText(&obj, "n"), "");
  EXPECT_EQ(TrimmedText(&obj, "missing"), "");
  EXPECT_EQ(TrimmedText(nullptr, "a"), "");
  const json::Value arr = FieldsValueOf(R"(["a"])");
  EXPECT_EQ(TrimmedText(&arr, "a"), "");
  EXPECT_EQ(FirstTrimmedText(&obj, {"b", "missing", "a"}), "x");
  EXPECT_EQ(FirstTrimmedText(&obj, {"b", "n"}), "");
  ASSERT_NE(ObjectMember(&obj, "o"), nullptr);
  EXPECT_EQ(TrimmedText(ObjectMember(&obj, "o"), "k"), "v");
  EXPECT_EQ(ObjectMember(&obj, "a"), nullptr);
  EXPECT_EQ(ObjectMember(nullptr, "o"), nullptr);
  EXPECT_EQ(LowerTrimmed("  Bash\t"), "bash");
}

// Content texts keep strings as written (untrimmed) but drop blank ones, and
// read objects through the keys given, in order.
// What a value stands for as text, under both treatments of an object's
// members: they differ only where a member's text is blank or padded.
TEST(FieldsTest, ValueTexts) {
  struct Case {
    const char* json;
    const char* as_is;
    const char* trimmed;
  } cases[] = {
      {"null", "", ""},
      {R"(" padded ")", " padded ", " padded "},
      {"true", "true", "true"},
      {"1.50", "1.5", "1.5"},
      {R"(["a", "", 2, null, {"text":"b"}])", "a\n2\nb", "a\n2\nb"},
      {R"({"text":"  ","content":"c"})", "  ", "c"},
      {R"({"text":" t ","value":"v"})", " t ", "t"},
      {R"({"other":"x"})", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    const json::Value v = FieldsValueOf(c.json);
    EXPECT_EQ(ValueText(&v, MemberText::kAsIs), c.as_is);
    EXPECT_EQ(ValueText(&v, MemberText::kTrimmed), c.trimmed);
  }
  EXPECT_EQ(ValueText(nullptr, MemberText::kAsIs), "");

  const json::Value obj = FieldsValueOf(R"({"a":"  ","b":[" x "],"c":"y"})");
  EXPECT_EQ(FirstValueText(&obj, {"a", "b", "c"}, MemberText::kAsIs), "x");
  EXPECT_EQ(FirstRawValueText(&obj, {"a", "b", "c"}, MemberText::kAsIs), "  ");
  EXPECT_EQ(FirstRawValueText(&obj, {"missing", "b"}, MemberText::kAsIs), " x ");
  const json::Value not_object = FieldsValueOf("[1]");
  EXPECT_EQ(FirstValueText(&not_object, {"a"}, MemberText::kAsIs), "");
  EXPECT_EQ(FirstRawValueText(nullptr, {"a"}, MemberText::kTrimmed), "");
}

TEST(FieldsTest, ContentTexts) {
  struct Case {
    const char* json;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {R"(" hi ")", {" hi "}},
      {R"("  ")", {}},
      {R"(["a"," ",{"text":" t "},{"output":"o"},{"other":"x"},3,null])", {"a", "t", "o"}},
      {R"({"text":"not an array"})", {}},
      {"42", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    const json::Value v = FieldsValueOf(c.json);
    EXPECT_EQ(ContentTexts(&v, {"text", "output"}), c.want);
  }
  EXPECT_TRUE(ContentTexts(nullptr, {"text"}).empty());
}

TEST(FieldsTest, BuiltValues) {
  EXPECT_EQ(json::Encode(OnePartMessages("user", "text", "hi")),
            R"([{"parts":[{"content":"hi","type":"text"}],"role":"user"}])");
  EXPECT_EQ(json::Encode(ObjectOf({{"b", json::Value::String("1")}, {"a", json::Value::Bool(true)}})),
            R"({"a":true,"b":"1"})");
}

TEST(FieldsTest, ReplaceAll) {
  const struct {
    const char* s;
    const char* from;
    const char* to;
    const char* want;
  } cases[] = {
      {"a\nb\n", "\n", "\n+", "a\n+b\n+"},
      {"", "\n", "\n+", ""},
      {"none", "\n", "x", "none"},
      {"aaa", "aa", "b", "ba"},  // left to right, never overlapping
      {"xyxy", "xy", "", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(ReplaceAll(c.s, c.from, c.to), c.want) << c.s;
}

// Numbers above 1e12 count milliseconds, others seconds; a number that is not
// finite or too large for the clock reads as now.
TEST(FieldsTest, TimeFromNumber) {
  const auto now = std::chrono::system_clock::time_point(std::chrono::seconds(1700000000));
  testutil::Override<sys::Clock> clock{sys::Now, [&] { return now; }};
  using std::chrono::milliseconds;
  using std::chrono::system_clock;
  EXPECT_EQ(TimeFromNumber(1782900000.9), system_clock::time_point(milliseconds(1782900000000)));
  EXPECT_EQ(TimeFromNumber(1782900000123.7),
            system_clock::time_point(milliseconds(1782900000123)));
  EXPECT_EQ(TimeFromNumber(-5), system_clock::time_point(milliseconds(-5000)));
  EXPECT_EQ(TimeFromNumber(1e16 * -1), now);
  EXPECT_EQ(TimeFromNumber(std::numeric_limits<double>::infinity()), now);
  EXPECT_EQ(TimeFromNumber(std::numeric_limits<double>::quiet_NaN()), now);
}

// A positive modification time counts milliseconds; zero or less is unknown
// and reads as now.
TEST(FieldsTest, TimeFromModMillis) {
  const auto now = std::chrono::system_clock::time_point(std::chrono::seconds(1700000000));
  testutil::Override<sys::Clock> clock{sys::Now, [&] { return now; }};
  using std::chrono::milliseconds;
  using std::chrono::system_clock;
  EXPECT_EQ(TimeFromModMillis(1782900000123), system_clock::time_point(milliseconds(1782900000123)));
  EXPECT_EQ(TimeFromModMillis(1), system_clock::time_point(milliseconds(1)));
  EXPECT_EQ(TimeFromModMillis(0), now);
  EXPECT_EQ(TimeFromModMillis(-1), now);
}

}  // namespace
}  // namespace wispen::sessionsync
