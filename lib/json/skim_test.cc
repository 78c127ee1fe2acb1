#include "lib/json/skim.h"

#include <gtest/gtest.h>

#include <array>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace wispen::json::skim_records {

struct Row {
  std::string name;
  int64_t count = 0;
  std::vector<std::string> tags;
};
constexpr auto JsonFields(Tag<Row>) {
  return std::tuple{Field{"name", &Row::name}, Field{"count", &Row::count}, Field{"tags", &Row::tags}};
}

struct Doc {
  std::string id;
  uint32_t small = 0;
  double ratio = 0;
  bool flag = false;
  std::optional<Row> row;
  std::vector<Row> rows;
  std::map<std::string, Value> attrs;
  Value any;
  std::string big;    // only checked
  Row skipped;        // only checked
  std::optional<Row> part;  // only its name is decoded
  std::map<std::string, Value> reduced;  // of each object only "keep"
};
constexpr auto JsonFields(Tag<Doc>) {
  return std::tuple{Field{"id", &Doc::id},         Field{"small", &Doc::small}, Field{"ratio", &Doc::ratio},
                    Field{"flag", &Doc::flag},     Field{"row", &Doc::row},     Field{"rows", &Doc::rows},
                    Field{"attrs", &Doc::attrs},   Field{"any", &Doc::any},     Field{"big", &Doc::big},
                    Field{"skipped", &Doc::skipped}, Field{"part", &Doc::part},
                    Field{"reduced", &Doc::reduced}};
}

constexpr std::array<SkimPart, 1> kPartParts{{{"name", {}}}};
constexpr std::array<SkimPart, 1> kReducedParts{{{"keep", {}}}};
constexpr std::array<SkimPart, 10> kParts{{{"reduced", kReducedParts},
                                          {"id", {}},
                                          {"small", {}},
                                          {"ratio", {}},
                                          {"flag", {}},
                                          {"row", {}},
                                          {"rows", {}},
                                          {"attrs", {}},
                                          {"any", {}},
                                          {"part", kPartParts}}};

// What the skim keeps of a fully decoded record.
Doc Kept(Doc d) {
  d.big.clear();
  d.skipped = Row{};
  if (d.part) d.part = Row{d.part->name, 0, {}};
  for (auto& [key, v] : d.reduced) {
    if (v.is_object()) {
      Value kept = Value::Object();
      if (const Value* k = v.Find("keep")) kept.Set("keep", *k);
      v = kept;
    } else if (!v.is_string()) {
      v = Value();
    }
  }
  return d;
}

void ExpectSame(const Doc& a, const Doc& b) {
  EXPECT_EQ(a.id, b.id);
  EXPECT_EQ(a.small, b.small);
  EXPECT_EQ(a.ratio, b.ratio);
  EXPECT_EQ(a.flag, b.flag);
  auto same_row = [](const Row& x, const Row& y) { return x.name == y.name && x.count == y.count && x.tags == y.tags; };
  EXPECT_EQ(a.row.has_value(), b.row.has_value());
  if (a.row && b.row) {
    EXPECT_TRUE(same_row(*a.row, *b.row));
  }
  ASSERT_EQ(a.rows.size(), b.rows.size());
  for (size_t i = 0; i < a.rows.size(); ++i) EXPECT_TRUE(same_row(a.rows[i], b.rows[i]));
  EXPECT_EQ(a.attrs, b.attrs);
  EXPECT_EQ(a.any, b.any);
  EXPECT_EQ(a.big, b.big);
  EXPECT_TRUE(same_row(a.skipped, b.skipped));
  EXPECT_EQ(a.part.has_value(), b.part.has_value());
  EXPECT_EQ(a.reduced, b.reduced);
  if (a.part && b.part) {
    EXPECT_TRUE(same_row(*a.part, *b.part));
  }
}

TEST(SkimDecodeTest, DecodesWhatUnmarshalDecodesOrGivesUp) {
  struct Case {
    const char* name;
    std::string text;
    bool skims;  // the skim settles it; otherwise it gives up
  } cases[] = {
      {"every kind",
       R"({"id":"a","small":7,"ratio":1.5e2,"flag":true,"row":{"name":"r","count":-3,"tags":["x","y"]},)"
       R"("rows":[{"name":"p"},{"count":2}],"attrs":{"k":{"deep":[1,2,{"z":null}]},"n":1.50},"any":[true,"s"],)"
       R"("big":"long text","skipped":{"name":"s","count":9,"tags":[]},"part":{"name":"kept","count":4,"tags":["t"]},)"
       R"("unknown":{"a":[1,{"b":"\u00e9"}]}})",
       true},
      {"escapes and UTF-8 in decoded and checked texts",
       R"({"id":"q\"\\\/\b\f\n\r\t\u00e9\ud83d\ude00 \ud800 x","big":"caf\u00e9 \u2028","attrs":{"k\u00e9y":"v\u0000"},)"
       "\"row\":{\"name\":\"\xc3\xa9t\xc3\xa9\"}}",
       true},
      {"invalid UTF-8 reads as U+FFFD", "{\"id\":\"a\xff" "b\xc3\",\"big\":\"\xe0\x80\",\"attrs\":{\"\xfe\":1}}", true},
      {"white space everywhere", " \t{ \"id\" : \"a\" ,\r\n \"rows\" : [ { \"name\" : \"r\" } , null ] , \"any\" : { } } \n",
       true},
      {"nulls leave members or clear them", R"({"id":null,"row":null,"rows":null,"attrs":null,"any":null,"big":null,"skipped":null,"part":null})",
       true},
      {"empty object", "{}", true},
      {"values of a reduced map",
       R"({"reduced":{"a":{"drop":{"x":[1]},"keep":{"y":"\u00e9"},"other":"t"},"b":"s\n","c":5,"d":[1,{"keep":2}],"e":null,"f":{}}})",
       true},
      {"repeated kept member of a reduced map", R"({"reduced":{"a":{"keep":1,"keep":2}}})", false},
      {"escaped key in a reduced map's object", R"({"reduced":{"a":{"\u006beep":1}}})", false},
      {"bad value in a reduced map's object", R"({"reduced":{"a":{"drop":[1,}}})", false},
      {"wrong type in a checked member", R"({"id":"a","big":5})", false},
      {"wrong type deep in a checked record", R"({"id":"a","skipped":{"tags":["x",3]}})", false},
      {"fraction in a checked integer", R"({"skipped":{"count":1.5}})", false},
      {"checked member of a partly decoded record", R"({"part":{"name":"n","count":"x"}})", false},
      {"integer out of range", R"({"small":4294967296})", false},
      {"wrong type in a decoded member", R"({"flag":"yes"})", false},
      {"repeated member", R"({"id":"a","id":"b"})", false},
      {"member in another case", R"({"ID":"a"})", false},
      {"escaped key", R"({"\u0069d":"a"})", false},
      {"repeated map key", R"({"attrs":{"k":1,"k":2}})", false},
      {"trailing data", R"({"id":"a"} x)", false},
      {"two values", R"({"id":"a"}{"id":"b"})", false},
      {"control character in a checked text", "{\"big\":\"a\x01\"}", false},
      {"bad escape in a checked text", R"({"big":"a\x"})", false},
      {"short unicode escape in a checked text", R"({"big":"\u12"})", false},
      {"bad number in an unknown member", R"({"other":01})", false},
      {"trailing comma", R"({"id":"a",})", false},
      {"cut short", R"({"id":"a","rows":[)", false},
      {"top level array", R"([{"id":"a"}])", false},
      {"top level null", "null", false},
      {"deep nesting", "{\"other\":" + std::string(300, '[') + std::string(300, ']') + "}", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Doc skimmed;
    const bool skims = SkimDecode(c.text, skimmed, kParts);
    EXPECT_EQ(skims, c.skims);
    Doc full;
    const Status decoded = Unmarshal(c.text, full);
    // What the skim settles always decodes, to the same members.
    if (skims) {
      ASSERT_TRUE(decoded.has_value()) << decoded.error().Message();
      ExpectSame(skimmed, Kept(full));
    }
  }
}

}  // namespace wispen::json::skim_records
