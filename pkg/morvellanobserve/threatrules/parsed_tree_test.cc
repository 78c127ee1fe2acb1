#include "pkg/morvellanobserve/threatrules/parsed_tree.h"

#include <string>

#include <gtest/gtest.h>

namespace wispen::morvellanobserve::threatrules {
namespace {

// Every node shape the reader builds: plain, quoted and block scalars, nulls,
// nested maps and sequences, keys that are not plain, an alias and lines.
constexpr std::string_view kShapes = R"(id: demo
quoted: "a: b"
single: 'it''s'
empty:
tilde: ~
block: |
  line one
  line two
folded: >
  one
  two
list: [1, "two", {three: 3}]
nested:
  - name: x
    events:
      - {event: {action: command.executed}}
  - &anchor {k: v}
  - *anchor
"quoted key": 1
)";

TEST(ParsedTree, EncodingReadsBackEqual) {
  for (std::string_view text : {kShapes, std::string_view("just a scalar\n"), std::string_view("- a\n- - b\n  - c\n")}) {
    auto tree = yaml::ParseYaml(text);
    ASSERT_TRUE(tree) << tree.error().Message();
    auto back = DecodeTree(EncodeTree(*tree));
    ASSERT_TRUE(back) << text;
    EXPECT_TRUE(SameTree(*back, *tree)) << text;
  }
}

TEST(ParsedTree, RefusesWhatIsNotAnEncoding) {
  auto tree = yaml::ParseYaml(kShapes);
  ASSERT_TRUE(tree);
  std::string good = EncodeTree(*tree);
  // Every truncation, a trailing byte, another header, a count larger than
  // the bytes left.
  for (size_t n = 0; n < good.size(); ++n) EXPECT_FALSE(DecodeTree(good.substr(0, n))) << n;
  EXPECT_FALSE(DecodeTree(good + "x"));
  std::string other = good;
  other[0] = 'x';
  EXPECT_FALSE(DecodeTree(other));
  EXPECT_FALSE(DecodeTree(""));
  std::string huge = good.substr(0, good.find('\n') + 1);
  huge += std::string("\x01\x01\x01\x00\xff\xff\xff\xff\x0f", 9);
  EXPECT_FALSE(DecodeTree(huge));
  // Nesting past the reader's limit is refused, not followed.
  yaml::YamlNode deep;
  yaml::YamlNode* at = &deep;
  for (int i = 0; i < yaml::kYamlMaxDepth + 5; ++i) {
    at->kind = yaml::YamlNode::Kind::kSequence;
    at->items.emplace_back();
    at = &at->items.back();
  }
  EXPECT_FALSE(DecodeTree(EncodeTree(deep)));
}

TEST(ParsedTree, KnownTextTakesItsTreeOthersAreRead) {
  // The known text's tree is deliberately another text's, to show which
  // one ParseYaml gave.
  static const std::string text = "known: 1\n";
  static const std::string tree = [] {
    auto other = yaml::ParseYaml("other: 2\n");
    return other ? EncodeTree(*other) : std::string();
  }();
  ParsedText known{text, tree};
  AddParsedTexts({&known, 1});
  AddParsedTexts({&known, 1});  // a second add changes nothing

  auto got = ParseYaml(std::string(text));
  ASSERT_TRUE(got);
  ASSERT_EQ(got->members.size(), 1u);
  EXPECT_EQ(got->members[0].first.text, "other");

  // A text that differs by one byte is read by the reader.
  auto near = ParseYaml("known: 2\n");
  ASSERT_TRUE(near);
  EXPECT_EQ(near->members[0].first.text, "known");
  // An error of the reader stays the reader's.
  auto bad = ParseYaml("a: [1, 2\n");
  EXPECT_FALSE(bad);

  UseParsedTexts(false);
  auto read = ParseYaml(text);
  UseParsedTexts(true);
  ASSERT_TRUE(read);
  EXPECT_EQ(read->members[0].first.text, "known");
}

}  // namespace
}  // namespace wispen::morvellanobserve::threatrules
