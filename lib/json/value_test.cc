#include "lib/json/value.h"

#include <gtest/gtest.h>

#include <fstream>
#include <optional>
#include <sstream>
#include <utility>

#include "lib/json/salvage.h"
#include "lib/json/writer.h"

namespace wispen::json {
namespace {

struct Case {
  std::string name;
  std::string input;
  std::string expected;
  bool error = false;
};

// Reads blocks of "=== name", input lines, "--- out" or "--- error", and the
// expected lines, up to the next "=== ".
std::vector<Case> ReadCases(const std::string& path) {
  std::ifstream in(path);
  EXPECT_TRUE(in) << path;
  std::vector<Case> cases;
  std::string line;
  int section = 0;  // 0 outside, 1 input, 2 expected
  auto add_line = [](std::string& to, const std::string& l) {
    if (!to.empty()) to += '\n';
    to += l;
  };
  while (std::getline(in, line)) {
    if (line.rfind("=== ", 0) == 0) {
      cases.push_back(Case{line.substr(4), "", "", false});
      section = 1;
    } else if (section == 0 || (section == 2 && line.empty())) {
      continue;
    } else if (line == "--- out" || line == "--- error") {
      cases.back().error = line == "--- error";
      section = 2;
    } else if (section == 1) {
      add_line(cases.back().input, line);
    } else {
      add_line(cases.back().expected, line);
    }
  }
  return cases;
}

TEST(ParseCases, FromFile) {
  auto cases = ReadCases(WISPEN_TESTDATA_DIR "/parse.txt");
  ASSERT_GT(cases.size(), 10u);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto v = Parse(c.input);
    if (c.error) {
      ASSERT_FALSE(v) << Encode(*v);
      EXPECT_EQ(v.error().Message(), c.expected);
      continue;
    }
    ASSERT_TRUE(v) << v.error().Message();
    std::string out = Encode(*v);
    EXPECT_EQ(out, c.expected);
    // Writing is stable: what was written reads back to the same text.
    auto again = Parse(out);
    ASSERT_TRUE(again) << again.error().Message();
    EXPECT_EQ(Encode(*again), out);
  }
}

TEST(Parse, ErrorsCarryTheirIdentity) {
  auto syntax = Parse("[1,,]");
  ASSERT_FALSE(syntax);
  EXPECT_TRUE(errors::Is(syntax.error(), ErrSyntax));
  auto trailing = Parse("{} x");
  ASSERT_FALSE(trailing);
  EXPECT_TRUE(errors::Is(trailing.error(), ErrTrailingData));
  auto end = Parse("[");
  ASSERT_FALSE(end);
  EXPECT_TRUE(errors::Is(end.error(), ErrEndOfInput));
}

TEST(Parse, FailurePositionNamesLineAndColumn) {
  struct Case {
    std::string_view text;
    std::optional<std::pair<size_t, size_t>> want;
  } cases[] = {
      {"{\"a\": 1}", std::nullopt},
      {"{\n  \"a\": x\n}", std::pair<size_t, size_t>{2, 8}},  // the stray byte
      {"{\"log_path\": ", std::pair<size_t, size_t>{1, 14}},      // the end of the text
      {"{}\n\n  []", std::pair<size_t, size_t>{3, 3}},            // what follows the value
      {"", std::pair<size_t, size_t>{1, 1}},
  };
  for (const Case& c : cases) {
    auto got = FailurePosition(c.text);
    ASSERT_EQ(got.has_value(), c.want.has_value()) << c.text;
    if (!got) continue;
    EXPECT_EQ(got->line, c.want->first) << c.text;
    EXPECT_EQ(got->column, c.want->second) << c.text;
  }
  EXPECT_EQ(PositionOf("ab\ncd", 99).line, 2u);
  EXPECT_EQ(PositionOf("ab\ncd", 99).column, 3u);
}

TEST(Parse, InvalidUtf8BecomesReplacementPerByte) {
  const std::string fffd = "\xEF\xBF\xBD";
  struct Row {
    std::string in;
    std::string want;
  } rows[] = {
      {"\xff", fffd},
      {"a\x80z", "a" + fffd + "z"},
      {"\xe2\x82", fffd + fffd},                        // cut short
      {"\xc0\xaf", fffd + fffd},                        // overlong
      {"\xed\xa0\x80", fffd + fffd + fffd},             // encoded surrogate
      {"\xf4\x90\x80\x80", fffd + fffd + fffd + fffd},  // above U+10FFFF
      {"\xe2\x82\xac", "\xe2\x82\xac"},                 // valid euro sign stays
  };
  for (const Row& r : rows) {
    auto v = Parse("\"" + r.in + "\"");
    ASSERT_TRUE(v) << v.error().Message();
    EXPECT_EQ(v->text(), r.want);
    EXPECT_TRUE(ValidUtf8(v->text()));
  }
  // Keys are repaired the same way.
  auto obj = Parse("{\"k\xff\":1}");
  ASSERT_TRUE(obj);
  EXPECT_EQ(obj->members()[0].key, "k" + fffd);
}

TEST(Parse, ControlCharacterInStringIsRejected) {
  auto v = Parse("\"a\nb\"");
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error().Message(), "invalid character '\\x0a' in string literal at offset 2");
}

// Strings are scanned sixteen bytes at a time: every byte, and a valid
// two- and three-byte sequence, at every place of a text longer than two
// blocks reads as it does byte by byte, raw and escaped.
TEST(Parse, EveryByteAtEveryPlaceOfALongString) {
  const std::string fffd = "\xEF\xBF\xBD";
  constexpr size_t kLength = 40;
  for (int b = 0; b < 256; ++b) {
    const char c = static_cast<char>(b);
    for (size_t at = 0; at < kLength; ++at) {
      std::string text(kLength, 'x');
      text[at] = c;
      SCOPED_TRACE(testing::Message() << "byte " << b << " at " << at);
      std::string want = text;
      if (b >= 0x80) want.replace(at, 1, fffd);
      // Written by the writer (escaped as needed), read back.
      std::string quoted;
      AppendQuoted(quoted, text);
      auto round = Parse(quoted);
      ASSERT_TRUE(round) << round.error().Message();
      EXPECT_EQ(round->text(), want);
      // Raw between quotes: controls, a quote and a lone backslash fail (the
      // last one escapes the closing quote).
      auto raw = Parse("\"" + text + "\"");
      if (c == '\\' && at + 1 == kLength) {
        ASSERT_FALSE(raw);
        EXPECT_TRUE(errors::Is(raw.error(), ErrEndOfInput));
      } else if (b < 0x20 || c == '\\') {
        ASSERT_FALSE(raw);
        EXPECT_TRUE(errors::Is(raw.error(), ErrSyntax));
        EXPECT_NE(
            raw.error().Message().find(fmt::format(" at offset {}", at + (c == '\\' ? 2 : 1))),
            std::string::npos)
            << raw.error().Message();
      } else if (c == '"') {
        ASSERT_FALSE(raw);
        EXPECT_TRUE(errors::Is(raw.error(), ErrTrailingData));
      } else {
        ASSERT_TRUE(raw) << raw.error().Message();
        EXPECT_EQ(raw->text(), want);
      }
    }
  }
  for (const std::string seq : {"\xC3\xA9", "\xE2\x82\xAC", "\xF0\x9F\x99\x82"}) {
    for (size_t at = 0; at + seq.size() <= kLength; ++at) {
      std::string text(kLength, 'x');
      text.replace(at, seq.size(), seq);
      auto v = Parse("\"" + text + "\"");
      ASSERT_TRUE(v) << at;
      EXPECT_EQ(v->text(), text) << at;
    }
  }
  // Cut off inside a long string.
  auto open = Parse("\"" + std::string(kLength, 'x'));
  ASSERT_FALSE(open);
  EXPECT_TRUE(errors::Is(open.error(), ErrEndOfInput));
}

TEST(Parse, KeepRawHandsBackSourceText) {
  ParseOptions options;
  options.keep_raw = true;
  auto v = Parse(R"({"a": {"x" : 1.50 , "y":[ 1e2 ]}, "b": "\u00e9"})", options);
  ASSERT_TRUE(v);
  EXPECT_EQ(v->Find("a")->raw(), R"({"x" : 1.50 , "y":[ 1e2 ]})");
  EXPECT_EQ(v->Find("a")->Find("y")->raw(), "[ 1e2 ]");
  EXPECT_EQ(v->Find("b")->raw(), R"("\u00e9")");
  EXPECT_EQ(v->Find("b")->text(), "é");

  auto raw = MemberRaw(R"({"id":"x","payload":{"b":2,"a":1}})", "payload");
  ASSERT_TRUE(raw);
  ASSERT_TRUE(raw->has_value());
  EXPECT_EQ(**raw, R"({"b":2,"a":1})");
  auto missing = MemberRaw(R"({"id":"x"})", "payload");
  ASSERT_TRUE(missing);
  EXPECT_FALSE(missing->has_value());
  EXPECT_FALSE(MemberRaw("[1]", "payload"));
}

TEST(Parse, NumbersConvertOnlyWhenTheyFit) {
  auto v = Parse("[12, -9223372036854775808, 9223372036854775808, 1.5, 1e2, 18446744073709551616]");
  ASSERT_TRUE(v);
  const auto& n = v->items();
  EXPECT_EQ(n[0].AsInt64(), 12);
  EXPECT_EQ(n[1].AsInt64(), INT64_MIN);
  EXPECT_EQ(n[2].AsInt64(), std::nullopt);
  EXPECT_EQ(n[2].AsUint64(), 9223372036854775808ull);
  EXPECT_EQ(n[3].AsInt64(), std::nullopt);
  EXPECT_EQ(n[3].AsDouble(), 1.5);
  EXPECT_EQ(n[4].AsInt64(), std::nullopt);
  EXPECT_EQ(n[4].AsDouble(), 100.0);
  EXPECT_EQ(n[5].AsUint64(), std::nullopt);
  EXPECT_FALSE(Parse("1e400")->AsDouble().has_value());
}

TEST(Parse, DepthIsBounded) {
  ParseOptions options;
  options.max_depth = 3;
  EXPECT_TRUE(Parse("[[[1]]]", options));
  auto deep = Parse("[[[[1]]]]", options);
  ASSERT_FALSE(deep);
  EXPECT_TRUE(errors::Is(deep.error(), ErrSyntax));
  // The default limit refuses absurd nesting without exhausting the stack.
  std::string nested = std::string(1000, '[') + std::string(1000, ']');
  EXPECT_TRUE(Parse(nested));
  std::string bomb(200000, '[');
  auto refused = Parse(bomb);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(), "exceeded max depth at offset 1000");
}

// Reading a hostile or cut-off document: what was read before the fault
// stays, the over-deep part is replaced by the marker, long strings are cut
// back to whole characters, and `stopped` tells why a value ended early.
TEST(ParseSalvaging, KeepsWhatWasRead) {
  SalvageOptions options;
  options.max_depth = 4;
  options.too_deep_text = "[cut: too deep]";
  options.max_string_bytes = 5;
  options.too_long_text = "[cut]";
  struct Case {
    std::string name, input, want;
    bool stopped;
  } cases[] = {
      {"whole document", R"({"a":[1,{"b":"xy"}]} trailing)", R"({"a":[1,{"b":"xy"}]})", false},
      {"too deep beside a command", R"({"cmd":"sh","x":[[[[[1,"]"],{}]]]],"y":2})",
       R"({"cmd":"sh","x":[[["[cut: too deep]"]]],"y":2})", false},
      {"long string and key", R"({"abcdefgh":"0123456789"})", R"({"abcde[cut]":"01234[cut]"})",
       false},
      {"cut inside a character", "[\"ab\xC3\xA9\xC3\xA9\"]", "[\"ab\xC3\xA9[cut]\"]", false},
      {"end inside a string", R"({"tool":"Bash","cmd":"curl ev)",
       R"({"cmd":"curl [cut]","tool":"Bash"})", true},
      {"end after a key", R"({"tool":"Bash","cmd")", R"({"tool":"Bash"})", true},
      {"end after a colon", R"({"tool":"Bash","n":)", R"({"tool":"Bash"})", true},
      {"end inside a number", R"({"n":12)", R"({"n":12})", true},
      {"syntax error in a later member", R"({"tool":"Bash","x":tru,"y":1})", R"({"tool":"Bash"})",
       true},
      {"stray byte between members", R"({"a":1 "b":2})", R"({"a":1})", true},
      {"end inside an array", R"({"a":[1,2)", R"({"a":[1,2]})", true},
      {"end inside too deep a value", R"({"a":1,"x":[[[[[[)",
       R"({"a":1,"x":[[["[cut: too deep]"]]]})", true},
  };
  for (const Case& c : cases) {
    auto got = ParseSalvaging(c.input, options);
    ASSERT_TRUE(got) << c.name << ": " << got.error().Message();
    EXPECT_EQ(Encode(got->value), c.want) << c.name;
    EXPECT_EQ(got->stopped.has_value(), c.stopped) << c.name;
  }
  // Nothing read is still an error.
  EXPECT_FALSE(ParseSalvaging("", options));
  EXPECT_FALSE(ParseSalvaging("nope", options));
  // Without keep_partial a fault is the parser's error; the depth relief
  // still holds, and skipping a nesting bomb takes no stack.
  SalvageOptions strict;
  strict.keep_partial = false;
  EXPECT_FALSE(ParseSalvaging(R"({"tool":"Bash","cmd")", strict));
  strict.max_depth = 4;
  strict.too_deep_text = "[cut]";
  EXPECT_FALSE(ParseSalvaging(R"({"x":[[[[[[)", strict));
  auto bomb = ParseSalvaging(
      R"({"x":)" + std::string(200000, '[') + std::string(200000, ']') + "}", strict);
  ASSERT_TRUE(bomb);
  EXPECT_EQ(Encode(bomb->value), R"({"x":[[["[cut]"]]]})");
  // The plain parser is unchanged: too deep is an error.
  ParseOptions plain;
  plain.max_depth = 4;
  EXPECT_FALSE(Parse(R"({"x":[[[[[1]]]]]})", plain));
}

TEST(Parse, LargeObjectWithRepeatedKeys) {
  std::string text = "{";
  for (int i = 0; i < 100; ++i) text += fmt::format("\"k{}\":{},", i, i);
  text += "\"k7\":\"last\",\"k70\":\"last\"}";
  auto v = Parse(text);
  ASSERT_TRUE(v);
  EXPECT_EQ(v->size(), 100u);
  EXPECT_EQ(v->members()[7].value.text(), "last");
  EXPECT_EQ(v->members()[70].value.text(), "last");
}

TEST(Reader, ReadsAStreamOfValues) {
  Reader r(" {\"a\":1}\n[2] \"three\"4 null\n");
  std::vector<std::string> got;
  while (r.More()) {
    auto v = r.Next();
    ASSERT_TRUE(v) << v.error().Message();
    got.push_back(Encode(*v));
  }
  EXPECT_EQ(got, (std::vector<std::string>{"{\"a\":1}", "[2]", "\"three\"", "4", "null"}));
  auto end = r.Next();
  ASSERT_FALSE(end);
  EXPECT_TRUE(errors::Is(end.error(), ErrEndOfInput));
}

TEST(Reader, StopsAtASyntaxError) {
  Reader r("{} {\"a\" 1} {}");
  ASSERT_TRUE(r.Next());
  ASSERT_TRUE(r.More());
  size_t before = r.Offset();
  EXPECT_EQ(before, 3u);
  auto bad = r.Next();
  ASSERT_FALSE(bad);
  EXPECT_TRUE(errors::Is(bad.error(), ErrSyntax));
  EXPECT_EQ(r.Offset(), before);
}

TEST(Value, BuildAndEdit) {
  Value v;
  v.Set("b", Value::Int(-3));
  v.Set("a", Value::String("x"));
  v.Set("b", Value::Uint(7));
  v.Set("d", Value::Double(0.1));
  v.Set("n", Value::Double(1.0 / 0.0));
  Value list;
  list.Append(Value::Bool(true));
  v.Set("l", list);
  EXPECT_EQ(Encode(v), R"({"a":"x","b":7,"d":0.1,"l":[true],"n":null})");
  WriteOptions keep;
  keep.keep_value_order = true;
  EXPECT_EQ(Encode(v, keep), R"({"b":7,"a":"x","d":0.1,"n":null,"l":[true]})");
  EXPECT_TRUE(v.Erase("a"));
  EXPECT_FALSE(v.Erase("a"));
  EXPECT_EQ(v.Find("a"), nullptr);
  EXPECT_EQ(*Parse(Encode(v)), *Parse(R"({"b":7,"d":0.1,"l":[true],"n":null})"));
}

}  // namespace
}  // namespace wispen::json
