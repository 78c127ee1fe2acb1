#include "lib/json/writer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "lib/json/append.h"
#include "lib/json/json_detail.h"

namespace wispen::json {
namespace {

TEST(FormatDouble, ShortestRoundTripWithExponentOutsidePlainRange) {
  struct Row {
    double in;
    const char* want;
  } rows[] = {
      {0, "0"},
      {-0.0, "-0"},
      {1, "1"},
      {0.1, "0.1"},
      {1.5, "1.5"},
      {-2.25, "-2.25"},
      {0.000001, "0.000001"},
      {0.0000001, "1e-7"},
      {1.2345e-7, "1.2345e-7"},
      {1e-10, "1e-10"},
      {5e-324, "5e-324"},
      {1e20, "100000000000000000000"},
      {1e21, "1e+21"},
      {1.5e300, "1.5e+300"},
      {123456789.125, "123456789.125"},
      {0.30000000000000004, "0.30000000000000004"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
      {std::nan(""), "null"},
      {std::numeric_limits<double>::infinity(), "null"},
  };
  for (const Row& r : rows) {
    EXPECT_EQ(FormatDouble(r.in), r.want) << r.want;
  }
}

TEST(AppendQuoted, Escapes) {
  const std::string fffd = "\xEF\xBF\xBD";
  struct Row {
    std::string in;
    std::string want;
  } rows[] = {
      {"plain", R"("plain")"},
      {"q\"b\\s/", R"("q\"b\\s/")"},
      {"\n\r\t\b\f", R"("\n\r\t\b\f")"},
      {std::string("\x00\x01\x1f\x7f", 4), "\"\\u0000\\u0001\\u001f\x7f\""},
      {"<script>&", R"("\u003cscript\u003e\u0026")"},
      {"a\u2028b\u2029c", R"("a\u2028b\u2029c")"},
      {"\xe2\x80\xa7", "\"\xe2\x80\xa7\""},  // U+2027 is left alone
      {"é中😀", "\"é中😀\""},
      {fffd, "\"" + fffd + "\""},
      {"a\xff"
       "b",
       R"("a\ufffdb")"},
      {"\xe2\x82", R"("\ufffd\ufffd")"},
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},
  };
  for (const Row& r : rows) {
    std::string out;
    AppendQuoted(out, r.in);
    EXPECT_EQ(out, r.want);
  }
}

// Byte by byte, as the writer quoted texts before runs of plain bytes were
// skipped at once: the reference the quoting must keep agreeing with.
std::string QuotedByteByByte(std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  for (size_t i = 0; i < s.size();) {
    auto u = static_cast<unsigned char>(s[i]);
    if (u < 0x80) {
      switch (u) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
          break;
        default:
          if (u < 0x20 || u == '<' || u == '>' || u == '&') {
            out += "\\u00";
            out += kHex[u >> 4];
            out += kHex[u & 0xF];
          } else {
            out += static_cast<char>(u);
          }
      }
      ++i;
      continue;
    }
    const size_t len = detail::Utf8SequenceLength(s, i);
    if (len == 0) {
      out += "\\ufffd";
      ++i;
      continue;
    }
    if (len == 3 && u == 0xE2 && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
        (static_cast<unsigned char>(s[i + 2]) & 0xFE) == 0xA8) {
      out += static_cast<unsigned char>(s[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029";
    } else {
      out.append(s.substr(i, len));
    }
    i += len;
  }
  out += '"';
  return out;
}

TEST(AppendQuoted, EveryByteAtEveryPlaceOfARunAgreesWithByteByByte) {
  const std::vector<std::string> runs = {"", "a", "plain text of some length", "x/y:z"};
  for (int b = 0; b < 256; ++b) {
    const std::string one(1, static_cast<char>(b));
    for (const std::string& run : runs) {
      for (const std::string& text : {one + run, run + one, run + one + run, run + one + one + run,
                                      run + one + "\x80\xbf" + run, run + "\xe2\x80" + one + run}) {
        std::string got = "prefix";
        AppendQuoted(got, text);
        ASSERT_EQ(got, "prefix" + QuotedByteByByte(text)) << "byte " << b << " in '" << run << "'";
        // With what goes before the text written in the same step: the
        // plain path and the escaping one both keep it in front.
        for (const std::string raw : {"", ",", R"(,"key":)"}) {
          std::string after = "prefix";
          AppendRawThenQuoted(after, raw, text);
          ASSERT_EQ(after, "prefix" + raw + QuotedByteByByte(text))
              << "byte " << b << " in '" << run << "' after '" << raw << "'";
        }
      }
    }
  }
}

// Plain runs are skipped sixteen bytes at a time: every byte at every place
// of a text longer than two blocks, alone and next to a second one.
TEST(AppendQuoted, EveryByteAtEveryPlaceOfALongTextAgreesWithByteByByte) {
  constexpr size_t kLength = 40;
  for (int b = 0; b < 256; ++b) {
    for (size_t at = 0; at < kLength; ++at) {
      std::string text(kLength, 'x');
      text[at] = static_cast<char>(b);
      std::string pair = text;
      pair[(at + 17) % kLength] = '<';
      for (const std::string& t : {text, pair}) {
        std::string got;
        AppendQuoted(got, t);
        ASSERT_EQ(got, QuotedByteByByte(t)) << "byte " << b << " at " << at;
      }
    }
  }
}

TEST(Writer, CompactAndIndented) {
  auto build = [](Writer& w) {
    w.BeginObject();
    w.Key("version");
    w.Int(2);
    w.Key("empty");
    w.BeginObject();
    w.EndObject();
    w.Key("none");
    w.BeginArray();
    w.EndArray();
    w.Key("list");
    w.BeginArray();
    w.String("a");
    w.BeginObject();
    w.Key("k");
    w.Null();
    w.EndObject();
    w.EndArray();
    w.Key("u");
    w.Uint(18446744073709551615ull);
    w.Key("d");
    w.Double(2.5);
    w.Key("raw");
    w.Raw("[1,2]");
    w.EndObject();
  };
  Writer compact;
  build(compact);
  EXPECT_EQ(compact.str(), R"({"version":2,"empty":{},"none":[],"list":["a",{"k":null}],)"
                           R"("u":18446744073709551615,"d":2.5,"raw":[1,2]})");
  WriteOptions options;
  options.indent = true;
  Writer pretty(options);
  build(pretty);
  EXPECT_EQ(pretty.str(), R"({
  "version": 2,
  "empty": {},
  "none": [],
  "list": [
    "a",
    {
      "k": null
    }
  ],
  "u": 18446744073709551615,
  "d": 2.5,
  "raw": [1,2]
})");
}

// Keys written through the plain-key path give exactly the bytes of quoting
// each key with AppendQuoted, compact and indented.
TEST(Writer, KeysOfEveryKindAgreeWithAppendQuoted) {
  const std::vector<std::string> keys = {"",
                                         "id",
                                         "gen_ai",
                                         std::string(64, 'k'),
                                         std::string(65, 'k'),
                                         "a<b",
                                         "q\"uote",
                                         "back\\slash",
                                         "tab\t",
                                         "caf\xC3\xA9",
                                         "bad\xFF",
                                         "sep\xE2\x80\xA8",
                                         std::string("nul\0x", 5),
                                         std::string(15, 'k'),
                                         std::string(16, 'k'),
                                         std::string(17, 'k'),
                                         std::string(15, 'k') + "&",
                                         std::string(15, 'k') + "\x80",
                                         std::string(16, 'k') + ">",
                                         "<" + std::string(15, 'k')};
  for (bool indent : {false, true}) {
    for (const std::string& key : keys) {
      SCOPED_TRACE(testing::Message() << indent << " " << testing::PrintToString(key));
      std::string want = indent ? "{\n  " : "{";
      AppendQuoted(want, key);
      want += indent ? ": 1\n}" : ":1}";
      Writer w(WriteOptions{.indent = indent});
      w.BeginObject();
      w.Key(key);
      w.Int(1);
      w.EndObject();
      EXPECT_EQ(w.str(), want);
    }
  }
}

TEST(Writer, ValueObjectsInByteOrderAtEveryLevel) {
  auto v = Parse(R"({"zeta":{"b":1,"a":2},"Alpha":[{"y":1,"x":2}],"\u00e9":0,"_":0})");
  ASSERT_TRUE(v);
  EXPECT_EQ(Encode(*v), R"({"Alpha":[{"x":2,"y":1}],"_":0,"zeta":{"a":2,"b":1},"é":0})");
}

// Members in byte order of keys, repeated keys in the order given, for
// objects on both sides of the size sorted on the stack.
TEST(Writer, ValueMembersSortStablyAtEverySize) {
  const std::vector<std::string> keys = {"b", "a", "\xC3\xA9", "A", "", "aa", "a\x7F", "\xFF"};
  uint32_t x = 12345;
  for (size_t n = 0; n <= 40; ++n) {
    std::vector<Member> members;
    for (size_t i = 0; i < n; ++i) {
      x = x * 1103515245 + 12345;
      members.push_back({keys[(x >> 16) % keys.size()], Value::Int(static_cast<int64_t>(i))});
    }
    std::vector<const Member*> order;
    for (const Member& m : members) order.push_back(&m);
    std::stable_sort(order.begin(), order.end(),
                     [](const Member* a, const Member* b) { return a->key < b->key; });
    std::string want = "{";
    for (const Member* m : order) {
      if (want.size() > 1) want += ',';
      AppendQuoted(want, m->key);
      want += ':' + m->value.text();
    }
    want += '}';
    Value object = Value::Object(std::move(members));
    EXPECT_EQ(Encode(object), want) << n;
    std::string appended = "x";
    AppendEncoded(appended, object);
    EXPECT_EQ(appended, "x" + want) << n;
  }
}

// Appending a value gives Encode's bytes after what the text already holds,
// for values of every kind, nested, with texts that need escapes.
TEST(AppendEncoded, AgreesWithEncode) {
  const char* texts[] = {
      "null", "true", "false", "0", "-12.50e+3", R"("")", R"("a\"<>&\u2028\ud83d\ude00")",
      "[]", "{}", R"([1,[2,[3,{}]],"x",null])",
      R"({"b":{"z":[{"y":1,"x":2}],"a":""},"a":[true,false],"\u00e9":0,"":1,"A":"\u0001"})"};
  for (const char* text : texts) {
    auto v = Parse(text);
    ASSERT_TRUE(v) << text;
    std::string out = "prefix,";
    AppendEncoded(out, *v);
    EXPECT_EQ(out, "prefix," + Encode(*v)) << text;
  }
  Value odd = Value::Array({Value::String("\xff\xc3("), Value::Double(1e21), Value::Uint(7)});
  std::string out;
  AppendEncoded(out, odd);
  EXPECT_EQ(out, Encode(odd));
}

}  // namespace
}  // namespace wispen::json

namespace wispen::json {
namespace {

TEST(Reindent, LaysOutRawTextAtADepth) {
  struct Case {
    const char* name;
    std::string raw;
    int depth;
    std::string want;
  };
  const Case cases[] = {
      {"scalar", " 1.50 ", 0, "1.50"},
      {"empty containers stay compact", "{ }", 1, "{}"},
      {"nested at depth 0", "{\"a\" : [1, {}, [ ]],\n\"b\":{\"c\":null}}", 0,
       "{\n  \"a\": [\n    1,\n    {},\n    []\n  ],\n  \"b\": {\n    \"c\": null\n  }\n}"},
      {"nested at depth 2", "[1,2]", 2, "[\n      1,\n      2\n    ]"},
      {"escapes kept, html escaped", R"({"k":"a\"b\\ <&> \u003c {,:}"})", 0,
       "{\n  \"k\": \"a\\\"b\\\\ \\u003c\\u0026\\u003e \\u003c {,:}\"\n}"},
      {"line separators", "\"\xE2\x80\xA8\xE2\x80\xA9\"", 0, "\"\\u2028\\u2029\""},
      {"compact", "{ \"a\" : [ 1 , 2 ] }", -1, "{\"a\":[1,2]}"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Reindent(c.raw, c.depth), c.want) << c.name;
  }
}

TEST(Reindent, RawMapAndWriterAgreeWithEncodedValues) {
  const std::string raw = R"({"z":[true,{"y":"x"}],"a":{}})";
  auto v = Parse(raw);
  ASSERT_TRUE(v);
  WriteOptions indent;
  indent.indent = true;
  indent.keep_value_order = true;
  // Re-indenting at depth 0 is what the writer makes of the parsed value.
  EXPECT_EQ(Reindent(raw, 0), Encode(*v, indent));

  std::map<std::string, std::string> members{{"b", "[1]"}, {"a", raw}, {"B", "\"<\""}};
  EXPECT_EQ(
      EncodeRawMap(members),
      "{\n  \"B\": \"\\u003c\",\n  \"a\": {\n    \"z\": [\n      true,\n      {\n"
      "        \"y\": \"x\"\n      }\n    ],\n    \"a\": {}\n  },\n  \"b\": [\n    1\n  ]\n}");
  EXPECT_EQ(EncodeRawMap({}), "{}");

  Writer compact;
  compact.BeginArray();
  compact.RawIndented(" { \"a\" : 1 } ");
  compact.EndArray();
  EXPECT_EQ(compact.str(), "[{\"a\":1}]");
}

}  // namespace
}  // namespace wispen::json
