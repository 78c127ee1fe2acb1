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
      {"kept texts of a reduced map's objects",
       R"({"reduced":{"a":{"keep":"t\u00e9\n"},"b":{"x":"y","keep":"plain"},"c":{"keep":""}}})", true},
      {"repeated kept member of a reduced map", R"({"reduced":{"a":{"keep":1,"keep":2}}})", false},
      {"repeated kept text of a reduced map", R"({"reduced":{"a":{"keep":"x","keep":"y"}}})", false},
      {"bad escape in a kept text of a reduced map", R"({"reduced":{"a":{"keep":"\x"}}})", false},
      {"escaped key in a reduced map's object", R"({"reduced":{"a":{"\u006beep":1}}})", false},
      {"bad value in a reduced map's object", R"({"reduced":{"a":{"drop":[1,}}})", false},
      {"wrong type in a checked member", R"({"id":"a","big":5})", false},
      {"wrong type deep in a checked record", R"({"id":"a","skipped":{"tags":["x",3]}})", false},
      {"fraction in a checked integer", R"({"skipped":{"count":1.5}})", false},
      {"checked member of a partly decoded record", R"({"part":{"name":"n","count":"x"}})", false},
      {"integer out of range", R"({"small":4294967296})", false},
      {"numbers at their bounds",
       R"({"small":4294967295,"ratio":-0.0,"row":{"count":-9223372036854775808},"skipped":{"count":9223372036854775807}})",
       true},
      {"small exponents and fractions", R"({"ratio":1E-5,"part":{"name":"n","count":0}})", true},
      {"exponent in a decoded integer", R"({"small":1e2})", false},
      {"negative unsigned integer", R"({"small":-1})", false},
      {"negative zero unsigned integer", R"({"small":-0})", false},
      {"checked integer past 64 bits", R"({"skipped":{"count":9223372036854775808}})", false},
      {"decoded integer below 64 bits", R"({"row":{"count":-9223372036854775809}})", false},
      {"double out of range", R"({"ratio":1e400})", false},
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

// Keys of every size around the sixteen bytes one load reads.
struct Sizes {
  std::string k;
  std::string k15;
  std::string k16;
  std::string k17;
  int64_t n = 0;
};
constexpr auto JsonFields(Tag<Sizes>) {
  return std::tuple{Field{"k", &Sizes::k}, Field{"abcdefghijklmno", &Sizes::k15}, Field{"abcdefghijklmnop", &Sizes::k16},
                    Field{"abcdefghijklmnopq", &Sizes::k17}, Field{"n", &Sizes::n}};
}

// Keys and texts on either side of sixteen bytes, near the end of the line
// and far from it, plain or not: the skim takes what the full decoder takes,
// with the same members, and gives up on the keys it leaves to it.
TEST(SkimDecodeTest, KeysAndTextsOfEverySizeAndPlace) {
  struct Key {
    std::string text;
    bool skims;
  } keys[] = {
      {"k", true},
      {"abcdefghijklmn", true},  // unknown
      {"abcdefghijklmno", true},
      {"abcdefghijklmnop", true},
      {"abcdefghijklmnopq", true},
      {"abcdefghijklmnopqr", true},  // unknown
      {"abcdefghijklmnoX", true},    // unknown
      {"Xbcdefghijklmno", true},     // unknown
      {"abcdefghXjklmno", true},     // unknown
      {"abcdefghijklmnX", true},     // unknown
      {"x", true},                   // unknown
      {"abcdefghijklmnoP", false},   // another case
      {"K", false},
      {"abcdefghijklmnoPQ", false},
      {R"(abc\u0064efghijklmno)", false},
      {R"(abcdefghijklmn\u006f)", false},
      {R"(abcdefghijklmno\u0070)", false},
      {"k\xc3\xa9", false},
      {"abcdefghijklmnop\xc3\xa9", false},
      {"", true},
  };
  const std::string values[] = {R"("")",
                                R"("x")",
                                R"("abcdefghijklmn")",
                                R"("abcdefghijklmno")",
                                R"("abcdefghijklmnop")",
                                R"("abcdefghijklmnopq")",
                                R"("abcdefghijklmnopqrstuvwxyz0123456789")",
                                R"("abcdefghijklm\n")",
                                R"("abcdefghijklmnop\u00e9")",
                                "\"abcdefghijklm\xc3\xa9\"",
                                "\"abcdefghijklmn\xff\"",
                                "\"abcdefghijklmno\x01\"",
                                "null"};
  for (const Key& key : keys) {
    for (const std::string& value : values) {
      for (const std::string& after : {std::string(), std::string(",\"n\":1"), std::string(",\"k\":\"y\",\"n\":2")}) {
        for (size_t pad = 0; pad <= 18; pad += 3) {
          const std::string text = "{\"" + key.text + "\":" + value + after + "}" + std::string(pad, ' ');
          SCOPED_TRACE(text);
          Sizes full;
          const Status decoded = Unmarshal(text, full);
          Sizes skimmed;
          // A repeated "k" is left to the full decoder.
          const bool repeated = key.text == "k" && after.find("\"k\"") != std::string::npos;
          const bool skims = SkimDecode(text, skimmed, {});
          EXPECT_EQ(skims, key.skims && !repeated && decoded.has_value());
          if (skims) {
            ASSERT_TRUE(decoded.has_value()) << decoded.error().Message();
            EXPECT_EQ(skimmed.k, full.k);
            EXPECT_EQ(skimmed.k15, full.k15);
            EXPECT_EQ(skimmed.k16, full.k16);
            EXPECT_EQ(skimmed.k17, full.k17);
            EXPECT_EQ(skimmed.n, full.n);
          }
        }
      }
    }
  }
}

}  // namespace wispen::json::skim_records
