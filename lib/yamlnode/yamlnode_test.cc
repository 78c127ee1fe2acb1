#include "lib/yamlnode/yamlnode.h"

#include <gtest/gtest.h>

#include <string>

#include "lib/json/writer.h"
#include "lib/yaml/tree.h"

namespace wispen::yamlnode {
namespace {

NodePtr First(std::string_view text) {
  Decoder d(text);
  auto doc = d.Next();
  EXPECT_TRUE(doc) << (doc ? "" : doc.error().Message());
  return doc ? *doc : nullptr;
}

std::string Data(std::string_view text) {
  auto tree = yaml::ParseYaml(text);
  if (!tree) return "error: " + tree.error().Message();
  auto v = yaml::YamlToJson(*tree);
  if (!v) return "error: " + v.error().Message();
  return json::Encode(*v, {.keep_value_order = true});
}

// Rendering a parsed document: the expected text, and the same data as the
// source when read by the plain reader.
TEST(YamlNodeTest, RendersWhatItReads) {
  struct Case {
    std::string name, in, want;
  };
  const Case cases[] = {
      {"block styles", "a: 1\nb:\n  - x\n  - y: 2\n    z: three\n",
       "a: 1\nb:\n  - x\n  - y: 2\n    z: three\n"},
      {"indentless list and comments",
       "# head\nkey: v # line\nlist:\n- a\n# before b\n- b\n# foot\n",
       "# head\nkey: v # line\nlist:\n  - a\n  # before b\n  - b\n# foot\n"},
      {"quoting kept", "s: 'it''s'\nd: \"a\\tb\"\nn: '12'\nt: ~\ne:\n",
       "s: 'it''s'\nd: \"a\\tb\"\nn: '12'\nt: ~\ne:\n"},
      {"anchors aliases and tags", "base: &b {x: 1, w: [a, b]}\nuse: *b\nnum: !!str 12\nc: !x y\n",
       "base: &b {x: 1, w: [a, b]}\nuse: *b\nnum: '12'\nc: !x y\n"},
      {"block scalars", "lit: |\n  one\n   two\nfold: >-\n  a\n  b\nkeep: |+\n  k\n\nz: 1\n",
       "lit: |\n  one\n   two\nfold: a b\nkeep: |+\n  k\n\nz: 1\n"},
      {"plain multi-line and nested", "a:\n  b:\n    c: long\n      text\n  d: [1, {e: f}]\n",
       "a:\n  b:\n    c: long text\n  d: [1, {e: f}]\n"},
      {"comment on a key with a nested block", "hooks: # mine\n  x: 1\n  # deep foot\nz: 2\n",
       "hooks: # mine\n  x: 1\n  # deep foot\nz: 2\n"},
      {"folded lines and empty lines", "f: >\n  a\n  b\n\n  c\n   d\ng: 1\n",
       "f: |\n  a b\n  c\n   d\ng: 1\n"},
      {"value on the next line at the key's column is empty", "k:\n\ntrue: 1\n",
       "k:\ntrue: 1\n"},
      {"nested list after a comment", "-\n  # c\n  - x\n", "-\n  # c\n  - x\n"},
      {"merge key", "base: &b\n  k: 1\nother:\n  <<: *b\n  j: 2\n",
       "base: &b\n  k: 1\nother:\n  <<: *b\n  j: 2\n"},
  };
  for (const Case& c : cases) {
    NodePtr doc = First(c.in);
    ASSERT_TRUE(doc) << c.name;
    const std::string got = Encode(*doc, 2);
    EXPECT_EQ(got, c.want) << c.name;
    if (c.name != "merge key") {
      EXPECT_EQ(Data(got), Data(c.in)) << c.name;
    }
  }
}

// Comments after a document's last entry: those right below it stay with
// the collection, those after a blank line are the document's foot; either
// way a rendering read and rendered again is the same text.
TEST(YamlNodeTest, FootCommentsKeepTheirPlace) {
  struct Case {
    std::string name, in, want;
  };
  const Case cases[] = {
      {"foot right below", "a: 1\n# x\n", "a: 1\n# x\n"},
      {"foot after a blank line", "a: 1\n\n# y\n", "a: 1\n\n# y\n"},
      {"both", "a: 1\n# x\n\n# y\n\n# z\n", "a: 1\n# x\n\n# y\n\n# z\n"},
      {"list", "- a\n# x\n\n# y\n", "- a\n# x\n\n# y\n"},
      {"nested foot after a blank line", "a:\n  b: 1\n\n  # x\n", "a:\n  b: 1\n  # x\n"},
      // An indented mapping with a comment left of it: the document's foot.
      {"comment left of an indented mapping", " :\n#", "\"\":\n\n#\n"},
      // Comments alone would read back as no document.
      {"empty document with a comment", "---\n#", "---\n#\n"},
      {"empty document with comments around", "--- # c\n# h\n...\n", "---\n# c\n# h\n"},
      // A block scalar's header comment is its line comment; a comment after
      // its lines is on a line of its own.
      {"block scalar header comment", "a: | # c\n  x\nb: 1\n", "a: | # c\n  x\nb: 1\n"},
      {"comment after a block scalar", "a: |\n  x\n # c\nb: 1\n", "a: |\n  x\n# c\nb: 1\n"},
      {"comment after a list's block scalar", "- >\n  x\n# c\n", "- |\n  x\n# c\n"},
      // The empty lines a block scalar drops still set off the comment after
      // them, as the blank line the writer puts before a document's foot.
      {"foot after a block scalar and a blank line", "a: |\n  x\n\n# y\n",
       "a: |\n  x\n\n# y\n"},
      {"foot after a list's block scalar and a blank line", "- |\n  x\n\n\n# y\n",
       "- |\n  x\n\n# y\n"},
      {"comment left of an indented mapping's block scalar", " : |\n  b\n#",
       "\"\": |\n  b\n\n#\n"},
      // After a block scalar keeping its empty lines, no blank line of the
      // writer's own that would read back as one more of them.
      {"foot after a block scalar keeping its empty lines", " a: |+\n  x\n\n#",
       "a: |+\n  x\n\n#\n"},
      // "*b:" would read as the alias "b:".
      {"alias as a key", "a: &b x\n*b : y\n", "a: &b x\n*b : y\n"},
      {"alias as a flow key", "a: &b x\nc: {*b : y}\n", "a: &b x\nc: {*b : y}\n"},
      {"empty flow key with an anchor", "c: {&k : y}\n", "c: {&k : y}\n"},
      // A comment after a value's properties stays on their line.
      {"comment after an empty value's anchor", "k: &a # c\n", "k: &a # c\n"},
      {"comment after an item's anchor", "- &a # c\n", "- &a # c\n"},
      {"comment after a block value's anchor", "k: &a # c\n  x: 1\n", "k: &a # c\n  x: 1\n"},
  };
  for (const Case& c : cases) {
    NodePtr doc = First(c.in);
    ASSERT_TRUE(doc) << c.name;
    const std::string got = Encode(*doc, 2);
    EXPECT_EQ(got, c.want) << c.name;
    NodePtr again = First(got);
    ASSERT_TRUE(again) << c.name;
    EXPECT_EQ(Encode(*again, 2), got) << c.name;
  }
}

// A tag is written short only where the short form reads back as the same
// tag: one that would start a verbatim tag, or would end at a blank or a
// flow character, is written verbatim.
TEST(YamlNodeTest, TagsReadBackAsWritten) {
  struct Case {
    std::string name, in, tag, want;
  };
  const Case cases[] = {
      {"short tag", "a: !x y\n", "!x", "a: !x y\n"},
      {"verbatim tag of a short form", "a: !<!x> y\n", "!x", "a: !x y\n"},
      {"verbatim tag of a long form", "a: !<tag:x> y\n", "tag:x", "a: !<tag:x> y\n"},
      {"verbatim tag with a blank", "a: !<!x y> z\n", "!x y", "a: !<!x y> z\n"},
      {"verbatim tag with a comma", "a: !<!x,y> z\n", "!x,y", "a: !<!x,y> z\n"},
      {"verbatim tag that starts like one", "!<!<>", "!<", "!<!<> \n"},
      {"verbatim tag that starts like one, with a value", "a: !<!<x> y\n", "!<x",
       "a: !<!<x> y\n"},
      {"verbatim tag with a tab", "a: !<!x\ty> z\n", "!x\ty", "a: !<!x\ty> z\n"},
      // The non-specific tag makes a string, on the scalar's line or on a
      // line of its own before it.
      {"non-specific tag", "a: ! 12\n", "!!str", "a: '12'\n"},
      {"non-specific tag on its own line", "a: !\n  12\n", "!!str", "a: '12'\n"},
      {"non-specific tag of an empty key's value", ":\n !\n =", "!!str", "\"\": =\n"},
  };
  for (const Case& c : cases) {
    NodePtr doc = First(c.in);
    ASSERT_TRUE(doc) << c.name;
    const Node& top = *doc->content[0];
    const Node& tagged = top.kind == Kind::kMapping ? *top.content[1] : top;
    EXPECT_EQ(tagged.tag, c.tag) << c.name;
    const std::string got = Encode(*doc, 2);
    EXPECT_EQ(got, c.want) << c.name;
    NodePtr again = First(got);
    ASSERT_TRUE(again) << c.name;
    EXPECT_EQ(Encode(*again, 2), got) << c.name;
  }
}

TEST(YamlNodeTest, NodesCarryKindsStylesAndPositions) {
  NodePtr doc = First("top:\n  - &a 'q'\n  - *a\n  - {f: 1}\n  - 10\n");
  ASSERT_TRUE(doc);
  EXPECT_EQ(doc->kind, Kind::kDocument);
  const Node& top = *doc->content[0];
  EXPECT_EQ(top.kind, Kind::kMapping);
  EXPECT_EQ(top.line, 1);
  const Node* list = MappingValue(top, "top");
  ASSERT_NE(list, nullptr);
  ASSERT_EQ(list->content.size(), 4u);
  EXPECT_EQ(list->line, 2);
  EXPECT_EQ(list->column, 3);
  EXPECT_EQ(list->content[0]->anchor, "a");
  EXPECT_EQ(list->content[0]->style, kSingleQuoted);
  EXPECT_EQ(list->content[1]->kind, Kind::kAlias);
  EXPECT_EQ(list->content[1]->alias, list->content[0].get());
  EXPECT_EQ(list->content[2]->style, kFlow);
  EXPECT_EQ(list->content[3]->tag, "!!int");
}

TEST(YamlNodeTest, DocumentsAndErrors) {
  {
    Decoder d("# only a comment\n\n");
    auto r = d.Next();
    ASSERT_FALSE(r);
    EXPECT_TRUE(errors::Is(r.error(), ErrEndOfInput));
  }
  {
    Decoder d("a: 1\n---\nb: 2\n");
    ASSERT_TRUE(d.Next());
    auto second = d.Next();
    ASSERT_TRUE(second);
    EXPECT_EQ(Encode(**second), "b: 2\n");
    auto end = d.Next();
    ASSERT_FALSE(end);
    EXPECT_TRUE(errors::Is(end.error(), ErrEndOfInput));
  }
  // An anchor belongs to its own document: a later document may name it
  // again, but an alias in a later document does not reach it.
  {
    Decoder d("a: &x 1\n---\nb: &x 2\nc: *x\n");
    ASSERT_TRUE(d.Next());
    auto second = d.Next();
    ASSERT_TRUE(second) << second.error().Message();
    EXPECT_EQ(Encode(**second), "b: &x 2\nc: *x\n");
  }
  struct Later {
    std::string in, want;
  };
  const Later later[] = {
      {"&b\n---\n*b", "yaml: line 3: unknown anchor 'b' referenced"},
      {"a: &x 1\n---\nb: [*x]\n", "yaml: line 3: unknown anchor 'x' referenced"},
      {"a: &x 1\n---\n*x : 2\n", "yaml: line 3: unknown anchor 'x' referenced"},
  };
  for (const Later& l : later) {
    Decoder d(l.in);
    ASSERT_TRUE(d.Next()) << l.in;
    auto r = d.Next();
    ASSERT_FALSE(r) << l.in;
    EXPECT_EQ(r.error().Message(), l.want) << l.in;
  }
  struct Bad {
    std::string in, want;
  };
  const Bad bad[] = {
      {"a: 1\n b: 2\n", "yaml: line 2: mapping values are not allowed in this context"},
      {"a: 'open\n", "yaml: line 2: found unexpected end of stream while scanning a quoted scalar"},
      {"a: [1, 2\n", "yaml: line 2: did not find expected ',' or ']'"},
      {"a: *nope\n", "yaml: line 1: unknown anchor 'nope' referenced"},
      // A verbatim tag without its end would render as another tag.
      {"!<", "yaml: line 1: did not find the expected '>'"},
      {"a: !<tag:x b\n", "yaml: line 1: did not find the expected '>'"},
      {"a: !<> b\n", "yaml: line 1: did not find expected tag URI"},
      // A '>' in a tag could be written back in neither form.
      {"!,>", "yaml: line 1: found a character that cannot be in a tag: '>'"},
      {"a: !x>y b\n", "yaml: line 1: found a character that cannot be in a tag: '>'"},
  };
  for (const Bad& b : bad) {
    Decoder d(b.in);
    auto r = d.Next();
    ASSERT_FALSE(r) << b.in;
    EXPECT_EQ(r.error().Message(), b.want) << b.in;
  }
}

// Strings that would read as something else are quoted; new nodes are
// written in block style with the list under its key.
TEST(YamlNodeTest, WritesNewNodesSafely) {
  NodePtr root = NewMapping();
  NodePtr list = NewSequence();
  NodePtr entry = NewMapping();
  entry->content = {NewString("matcher"), NewString(".*"), NewString("command"),
                    NewString("'/p q/h' --log 'x' run"), NewString("timeout"), NewInt(10)};
  list->content.push_back(entry);
  list->content.push_back(NewString("yes"));
  list->content.push_back(NewString("12"));
  list->content.push_back(NewString("a: b"));
  list->content.push_back(NewString(""));
  list->content.push_back(NewString("line\nbreak"));
  root->content = {NewString("pre"), list};
  const std::string text = Encode(*root, 2);
  EXPECT_EQ(text,
            "pre:\n  - matcher: .*\n    command: \"'/p q/h' --log 'x' run\"\n    timeout: 10\n"
            "  - 'yes'\n  - '12'\n  - 'a: b'\n  - \"\"\n  - \"line\\nbreak\"\n");
  EXPECT_EQ(Data(text),
            "{\"pre\":[{\"matcher\":\".*\",\"command\":\"'/p q/h' --log 'x' run\",\"timeout\":10},"
            "\"yes\",\"12\",\"a: b\",\"\",\"line\\nbreak\"]}");
}

}  // namespace
}  // namespace wispen::yamlnode
