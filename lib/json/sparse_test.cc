#include "lib/json/sparse.h"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "lib/json/writer.h"

namespace wispen::json {
namespace {

// The reference: the whole value cut down to what `shape` keeps.
Value Project(const Value& v, const Shape* shape) {
  if (shape != nullptr && shape->whole) return v;
  switch (v.kind()) {
    case Kind::kString:
      return Value::String("");
    case Kind::kArray: {
      std::vector<Value> items;
      if (shape != nullptr) {
        for (const Value& item : v.items()) items.push_back(Project(item, shape->items));
      }
      return Value::Array(std::move(items));
    }
    case Kind::kObject: {
      std::vector<Member> members;
      if (shape != nullptr) {
        for (const Member& m : v.members()) {
          const Shape* kept = nullptr;
          for (const Shape::Keep& k : shape->members) {
            if (k.key == m.key) {
              kept = k.shape;
              break;
            }
          }
          members.push_back({m.key, Project(m.value, kept)});
        }
      }
      return Value::Object(std::move(members));
    }
    default:
      return v;
  }
}

constexpr Shape::Keep kBlockKeeps[] = {{"type", &kWholeShape}, {"id", &kWholeShape}};
constexpr Shape kBlock = Shape::Members(kBlockKeeps);
constexpr Shape kBlocks = Shape::Items(&kBlock);
constexpr Shape::Keep kTopKeeps[] = {
    {"keep", &kWholeShape}, {"type", &kWholeShape}, {"list", &kBlocks}, {"nest", &kBlock}};
constexpr Shape kTop = Shape::Members(kTopKeeps);
constexpr Shape kNothing = Shape::Members({});

// Every shape against the whole reading of `text`: both fail alike, or the
// shaped value is the whole one cut down.
void ExpectShapedAgrees(const std::string& text) {
  auto whole = Parse(text);
  for (const Shape* shape : {&kWholeShape, &kTop, &kBlocks, &kNothing}) {
    auto shaped = ParseShaped(text, *shape);
    ASSERT_EQ(static_cast<bool>(whole), static_cast<bool>(shaped)) << text;
    if (!whole) {
      EXPECT_EQ(shaped.error().Message(), whole.error().Message()) << text;
      continue;
    }
    EXPECT_EQ(*shaped, Project(*whole, shape)) << text << " kept as " << Encode(*shaped);
  }
}

TEST(ParseShaped, KeepsNamedMembersAndTheKindOfTheRest) {
  auto v = ParseShaped(
      R"({"keep":{"a":"x"},"TYPE":"t","drop":{"b":[1,"y"]},"list":[{"type":"u","id":"i","text":"long"},"s",3],"nest":"flat","n":12.50})",
      kTop);
  ASSERT_TRUE(v) << v.error().Message();
  EXPECT_EQ(
      Encode(*v, WriteOptions{.keep_value_order = true}),
      R"({"keep":{"a":"x"},"TYPE":"","drop":{},"list":[{"type":"u","id":"i","text":""},"",3],"nest":"","n":12.50})");
}

TEST(ParseShaped, FailsWhereParseFails) {
  // The parse case file, alone and in every place a shape may keep or drop.
  std::ifstream in(WISPEN_TESTDATA_DIR "/parse.txt");
  ASSERT_TRUE(in);
  std::vector<std::string> inputs;
  std::string line;
  bool input = false;
  while (std::getline(in, line)) {
    if (line.rfind("=== ", 0) == 0) {
      inputs.emplace_back();
      input = true;
    } else if (line.rfind("--- ", 0) == 0) {
      input = false;
    } else if (input) {
      if (!inputs.back().empty()) inputs.back() += '\n';
      inputs.back() += line;
    }
  }
  ASSERT_GT(inputs.size(), 10u);
  inputs.insert(inputs.end(),
                {R"("\ud800\u12")", R"("\ud800\uzzzz")", R"("\ud800\udc00")", "\"a\x01\"",
                 "\"\\q\"", "\"\xff\xfe\"", R"({"type":1})", R"({"a":1,"a":2})", "tru", "-",
                 "1.", "1e+", "[1,]", R"({"a":})", R"({"a" 1})", "{} x", "", "  "});
  for (const std::string& text : inputs) {
    SCOPED_TRACE(text);
    for (const std::string& wrapped :
         {text, "{\"keep\":" + text + "}", "{\"drop\":" + text + "}",
          "{\"list\":[{\"type\":" + text + "},{\"text\":" + text + "}]}",
          "{\"Type\":" + text + ",\"nest\":{\"id\":" + text + "}}", "[" + text + "," + text + "]"}) {
      ExpectShapedAgrees(wrapped);
    }
  }
}

TEST(ParseShaped, DepthLimitAndRepeatedKeysAsParse) {
  ParseOptions shallow;
  shallow.max_depth = 3;
  for (const char* text : {R"({"drop":[[1]]})", R"({"drop":[[[1]]]})", R"([[[[1]]]])"}) {
    auto whole = Parse(text, shallow);
    auto shaped = ParseShaped(text, kTop, shallow);
    ASSERT_EQ(static_cast<bool>(whole), static_cast<bool>(shaped)) << text;
    if (!whole) {
      EXPECT_EQ(shaped.error().Message(), whole.error().Message());
    }
  }
  std::string bomb = "{\"drop\":" + std::string(200000, '[');
  EXPECT_EQ(ParseShaped(bomb, kTop).error().Message(), Parse(bomb).error().Message());
  ExpectShapedAgrees(R"({"keep":1,"drop":2,"keep":3,"KEEP":4,"type":5,"Type":6,"type":7})");
  // Keys are matched exactly, not folded.
  ExpectShapedAgrees("{\"\xe2\x84\xaa" "eep\":[1],\"Ty\xc5\xbf\":\"x\",\"TYP\xc3\x89\":[\"y\"]}");
  std::string many = "{";
  for (int i = 0; i < 60; ++i) many += fmt::format("\"k{}\":{},\"keep\":{},", i % 40, i, i);
  many += "\"z\":0}";
  ExpectShapedAgrees(many);
}

// Random texts near JSON (valid ones and ones cut, changed or grown by a
// byte) read alike by both readers.
TEST(ParseShaped, RandomTextsAgreeWithParse) {
  std::mt19937 rng(31);
  const std::vector<std::string> atoms = {
      "\"keep\"", "\"type\"", "\"TYPE\"", "\"list\"", "\"nest\"", "\"id\"", "\"x\"", "\"\\u00e9\"",
      "\"\\ud83d\\ude00\"", "\"\xc3\xa9\"", "\"\xff\"", "\"a\\n\\\"b\"", "0", "-1.5e3", "true",
      "false", "null", "12345678901234567890"};
  std::function<std::string(int)> gen = [&](int depth) -> std::string {
    int pick = static_cast<int>(rng() % (depth > 3 ? 2 : 4));
    if (pick < 2) return atoms[rng() % atoms.size()];
    std::string out;
    int n = static_cast<int>(rng() % 4);
    if (pick == 2) {
      out = "[";
      for (int i = 0; i < n; ++i) out += (i ? "," : "") + gen(depth + 1);
      return out + "]";
    }
    out = "{";
    for (int i = 0; i < n; ++i) {
      std::string key = atoms[rng() % 6];
      out += (i ? "," : "") + key + ":" + gen(depth + 1);
    }
    return out + "}";
  };
  const std::string noise = "{}[]\",:\\ u0aZ\x01\xe2";
  for (int i = 0; i < 4000; ++i) {
    std::string text = gen(0);
    switch (rng() % 4) {
      case 0:
        text.resize(rng() % (text.size() + 1));
        break;
      case 1:
        if (!text.empty()) text[rng() % text.size()] = noise[rng() % noise.size()];
        break;
      case 2:
        text.insert(rng() % (text.size() + 1), 1, noise[rng() % noise.size()]);
        break;
      default:
        break;
    }
    ExpectShapedAgrees(text);
    if (HasFailure()) return;
  }
}

}  // namespace
}  // namespace wispen::json
