#include "internal/jsonc/jsonc.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "lib/json/writer.h"

namespace wispen::jsonc {
namespace {

struct Case {
  std::string name;
  std::string request;
  std::string out;
  std::string error;
  bool want_error = false;
};

// Blocks of "=== name", one request line, then "--- out" or "--- error" and
// one line; lines starting with "#" outside a block are comments.
std::vector<Case> LoadCases(const std::string& path) {
  std::ifstream in(path);
  EXPECT_TRUE(in) << path;
  std::vector<Case> cases;
  std::string line;
  enum { kNone, kRequest, kOut, kError } state = kNone;
  while (std::getline(in, line)) {
    if (line.rfind("=== ", 0) == 0) {
      cases.push_back(Case{line.substr(4), "", "", "", false});
      state = kRequest;
      continue;
    }
    if (state == kNone) continue;
    if (line == "--- out") {
      state = kOut;
    } else if (line == "--- error") {
      state = kError;
      cases.back().want_error = true;
    } else if (!line.empty()) {
      (state == kRequest ? cases.back().request
       : state == kOut   ? cases.back().out
                         : cases.back().error) = line;
    }
  }
  return cases;
}

TEST(JsoncCases, EveryCaseGivesItsAnswerOrError) {
  const std::vector<Case> cases = LoadCases(std::string(WISPEN_TESTDATA_DIR) + "/cases.txt");
  ASSERT_GT(cases.size(), 40u);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = ApplyRequest(c.request);
    if (c.want_error) {
      ASSERT_FALSE(got) << *got;
      EXPECT_EQ(got.error().Message(), c.error);
    } else {
      ASSERT_TRUE(got) << got.error().Message();
      EXPECT_EQ(*got, c.out);
    }
  }
}

std::string Nested(int depth) {
  return std::string(static_cast<size_t>(depth) + 1, '[') +
         std::string(static_cast<size_t>(depth) + 1, ']');
}

TEST(Jsonc, NestingIsBoundedAtDepthTwoHundred) {
  const std::string ok = "{\"a\": " + Nested(199) + "}";
  EXPECT_TRUE(CheckPath(ok, {}, "a"));
  auto raw = RawMember(ok, {}, "a");
  ASSERT_TRUE(raw);
  EXPECT_EQ(*raw, Nested(199));
  EXPECT_TRUE(CheckPath(Nested(200), {}, "a"));
  auto deep = CheckPath("\n" + Nested(201), {}, "a");
  ASSERT_FALSE(deep);
  EXPECT_EQ(deep.error().Message(), "line 2: document is nested too deeply");
}

TEST(Jsonc, StringsAreCheckedByTheStandardDecoder) {
  // A raw tab passes the scan for the closing quote and fails when decoded,
  // as does an unknown escape; both are reported on the string's line.
  for (const std::string text : {"{\n\"a\": \"x\ty\"}", "{\n\"a\": \"x\\qy\"}"}) {
    auto r = Decode(text);
    ASSERT_FALSE(r) << text;
    EXPECT_EQ(r.error().Message().rfind("line 2: invalid string: ", 0), 0u) << r.error().Message();
  }
  auto ok = Decode("{\"a\": \"\\u00e9\\n\xc3\xa9\"}");
  ASSERT_TRUE(ok) << ok.error().Message();
  EXPECT_EQ(ok->Find("a")->text(), "\xc3\xa9\n\xc3\xa9");
}

TEST(Jsonc, NormalizeMatchesWhatDecodeReads) {
  const Value v =
      Ordered({Field{"n", Number("1.50")}, Field{"r", Raw("{\"b\": [1, 2], \"a\": null}")},
               Field{"s", String("x<y")}, Field{"l", List({Bool(true), Int(3)})}});
  auto doc = InsertMember("{}", {}, "k", v);
  ASSERT_TRUE(doc);
  auto decoded = Decode(doc->text);
  ASSERT_TRUE(decoded);
  const json::Value* k = decoded->Find("k");
  ASSERT_NE(k, nullptr);
  EXPECT_EQ(Normalize(v), *k);
  EXPECT_EQ(json::Encode(*k),
            "{\"l\":[true,3],\"n\":1.50,\"r\":{\"a\":null,\"b\":[1,2]},\"s\":\"x\\u003cy\"}");
  EXPECT_TRUE(Normalize(Raw("{broken")).is_null());
}

TEST(Jsonc, QuoteKeepsHtmlCharactersAndEscapesTheRest) {
  EXPECT_EQ(Quote("a<b>&c"), "\"a<b>&c\"");
  EXPECT_EQ(Quote("q\"\\\n\x01"), "\"q\\\"\\\\\\n\\u0001\"");
  // A backslash before "u003c" in the text stays a backslash.
  EXPECT_EQ(Quote("\\u003c"), "\"\\\\u003c\"");
}

TEST(Jsonc, NewDocumentFollowsTheGivenStyle) {
  EXPECT_EQ(NewDocument({}, ""), "{}\n");
  EXPECT_EQ(NewDocument({Field{"a", Ordered({Field{"b", Int(1)}})}}, "\r\n"),
            "{\r\n  \"a\": {\r\n    \"b\": 1\r\n  }\r\n}\r\n");
}

TEST(Jsonc, EditsLeaveEveryOtherByte) {
  // Comments, blank lines and odd spacing around an edit survive it.
  const std::string text =
      "/* head */\n{\n    \"keep\" :  [1,2] , // why\n\n    \"servers\": {\n        \"x\": {}\n    "
      "}\n}\n";
  auto inserted =
      InsertMember(text, {"servers"}, "wispen-managed", Ordered({Field{"command", String("w")}}));
  ASSERT_TRUE(inserted);
  EXPECT_EQ(
      inserted->text,
      "/* head */\n{\n    \"keep\" :  [1,2] , // why\n\n    \"servers\": {\n        \"x\": {},\n"
      "        \"wispen-managed\": {\n            \"command\": \"w\"\n        }\n    }\n}\n");
  auto removed = RemoveMember(inserted->text, {"servers"}, "wispen-managed", 0);
  ASSERT_TRUE(removed);
  EXPECT_EQ(*removed, text);
}

}  // namespace
}  // namespace wispen::jsonc
