#include "lib/json/member_spans.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "lib/json/value.h"

namespace wispen::json {
namespace {

// A tree of two leaves at the top ("id", "name") and one below "user"
// ("user.name").
enum SpanTestLeaf : int8_t { kId, kName, kUserName, kSpanTestLeaves };
enum SpanTestNode : int8_t { kTop, kUser, kSpanTestNodes };

constexpr SpanEdge kTopEdges[] = {
    {"id", kNoSpan, kId}, {"name", kNoSpan, kName}, {"user", kUser, kNoSpan}};
constexpr SpanEdge kUserEdges[] = {{"name", kNoSpan, kUserName}};
constexpr SpanNode kTree[kSpanTestNodes] = {
    SpanNodeOf(kTopEdges, 0b111),
    SpanNodeOf(kUserEdges, 0b100),
};

using Scan = MemberSpans<kSpanTestLeaves>;

template <class S>
std::string Leaf(const S& s, int l) {
  std::string_view v = s.leaf(l);
  return v.data() == nullptr ? "<none>" : std::string(v);
}

TEST(MemberSpansTest, KeepsTheSpansOfTheChosenMembers) {
  struct Case {
    std::string text;
    std::string id, name, user_name;
  };
  const std::vector<Case> cases = {
      {R"({"id":7,"name":"a","user":{"name":"b"}})", "7", R"("a")", R"("b")"},
      {R"( { "other" : [1,{"id":2}] , "id" : "x\"y" } )", R"("x\"y")", "<none>", "<none>"},
      // The last of a repeated key wins.
      {R"({"id":1,"id":2})", "2", "<none>", "<none>"},
      // A repeated step clears what the earlier one held.
      {R"({"user":{"name":"a"},"user":{}})", "<none>", "<none>", "<none>"},
      // A step that is no object keeps nothing below it.
      {R"({"user":"name"})", "<none>", "<none>", "<none>"},
      // An escaped key names the member it decodes to.
      {R"({"n\u0061me":null})", "<none>", "null", "<none>"},
      // Values of any kind are kept as written.
      {R"({"id":{"a":[true,false]},"name":-1.5e3})", R"({"a":[true,false]})", "-1.5e3", "<none>"},
  };
  for (const Case& c : cases) {
    Scan s(c.text, kTree);
    ASSERT_TRUE(s.Run()) << c.text;
    EXPECT_EQ(Leaf(s, kId), c.id) << c.text;
    EXPECT_EQ(Leaf(s, kName), c.name) << c.text;
    EXPECT_EQ(Leaf(s, kUserName), c.user_name) << c.text;
  }
}

TEST(MemberSpansTest, AcceptsExactlyWhatParseAccepts) {
  const std::vector<std::string> texts = {
      R"({})",
      R"({"a":1})",
      R"({"a":[1,2,{"b":null}],"id":"\ud83d\ude00"})",
      R"({"id":"tab	inside"})",
      R"({"id":"\x"})",
      R"({"id":"\u12G4"})",
      R"({"id":01})",
      R"({"id":1.})",
      R"({"id":tru})",
      R"({"id":1,})",
      R"({"id" 1})",
      R"({"id":1} extra)",
      R"([1,2])",
      R"("text")",
      R"({"id":"unterminated)",
      R"({"a":[1,2})",
      "",
      "  ",
      std::string("{\"id\":\"") + "\x01" + "\"}",
      std::string(300, '[') + std::string(300, ']'),
      // Nested as deep as Parse allows, and one deeper.
      "{\"a\":" + std::string(998, '[') + std::string(998, ']') + "}",
      "{\"a\":" + std::string(999, '[') + std::string(999, ']') + "}",
      "{\"a\":" + std::string(1000, '[') + std::string(1000, ']') + "}",
  };
  for (const std::string& t : texts) {
    Scan s(t, kTree);
    // The scan reads an object only; Parse reads any value.
    const size_t first = t.find_first_not_of(" \t\n\r");
    const bool object = first != std::string::npos && t[first] == '{';
    EXPECT_EQ(s.Run(), object && Parse(t).has_value()) << t;
  }
}

TEST(MemberSpansTest, ALooseScanFindsTheSameMembersOfAValidText) {
  const std::string text =
      R"({"skip":{"deep":["a\\",{"id":9}]},"id":"v\\\"w","user":{"x":[1],"name":"u"},"name":"n"})";
  Scan strict(text, kTree);
  Scan loose(text, kTree, /*loose=*/true);
  ASSERT_TRUE(strict.Run());
  ASSERT_TRUE(loose.Run());
  for (int l = 0; l < kSpanTestLeaves; ++l) EXPECT_EQ(Leaf(strict, l), Leaf(loose, l)) << l;
  EXPECT_EQ(Leaf(loose, kId), R"("v\\\"w")");
}

// Stops once "name" is read, and counts the calls it got.
struct StopAtName {
  int calls = 0;
  std::vector<std::string> rests;
  SpanWatch answer = SpanWatch::kStop;
  SpanWatch AfterTopMember(const MemberSpans<kSpanTestLeaves, StopAtName>& s, int8_t leaf) {
    ++calls;
    rests.emplace_back(s.rest());
    return leaf == kName ? answer : SpanWatch::kGoOn;
  }
};

TEST(MemberSpansTest, AWatcherSeesEachTopMemberAndMayStopTheScan) {
  const std::string text = R"({"id":1,"user":{"name":"x"},"name":"n","id":2})";
  StopAtName watch;
  MemberSpans<kSpanTestLeaves, StopAtName> s(text, kTree);
  s.WatchWith(&watch);
  EXPECT_FALSE(s.Run());
  EXPECT_TRUE(s.stopped());
  // Called after the top members only, with the text after each.
  EXPECT_EQ(watch.calls, 3);
  EXPECT_EQ(watch.rests.back(), R"(,"id":2})");
  EXPECT_EQ(Leaf(s, kId), "1");

  StopAtName done;
  done.answer = SpanWatch::kDone;
  MemberSpans<kSpanTestLeaves, StopAtName> t(text, kTree);
  t.WatchWith(&done);
  EXPECT_TRUE(t.Run());
  EXPECT_FALSE(t.stopped());
  EXPECT_EQ(done.calls, 3);  // not called after it answered kDone
  EXPECT_EQ(Leaf(t, kId), "2");
}

// Keeps every top member it is told of, and reads the values of "big" (and
// of nothing else) itself: whole, or failing when `refuse` is set.
struct ReadBig {
  std::vector<std::string> members;  // "KEY=VALUE" as written
  std::vector<std::string> offered;  // the keys ReadTopValue was offered
  bool refuse = false;
  SpanWatch AfterTopMember(const MemberSpans<kSpanTestLeaves, ReadBig>& s, int8_t) {
    members.push_back(std::string(s.top_key()) + "=" + std::string(s.top_value()));
    return SpanWatch::kGoOn;
  }
  SpanRead ReadTopValue(std::string_view key, std::string_view text, size_t* used) {
    offered.emplace_back(key);
    if (key != R"("big")") return SpanRead::kScan;
    if (refuse) return SpanRead::kFail;
    Reader reader(text);
    if (!reader.Next()) return SpanRead::kFail;
    *used = reader.Offset();
    return SpanRead::kRead;
  }
};

TEST(MemberSpansTest, AWatcherMayReadTheOtherTopValuesItself) {
  const std::string text =
      R"({ "n\u0061me" : "a" ,"big":{"x":[1,"\""]},"id":3,"other": [{"big":1}] })";
  ReadBig watch;
  MemberSpans<kSpanTestLeaves, ReadBig> s(text, kTree);
  s.WatchWith(&watch);
  ASSERT_TRUE(s.Run());
  // Each top member with its key as written and its value's text; the
  // members of interest keep their leaves.
  const std::vector<std::string> want_members = {
      R"("n\u0061me"="a")", R"("big"={"x":[1,"\""]})", R"("id"=3)", R"("other"=[{"big":1}])"};
  EXPECT_EQ(watch.members, want_members);
  EXPECT_EQ(Leaf(s, kName), R"("a")");
  EXPECT_EQ(Leaf(s, kId), "3");
  // Only the top members that are not of interest are offered.
  const std::vector<std::string> want_offered = {R"("big")", R"("other")"};
  EXPECT_EQ(watch.offered, want_offered);

  // A value the watcher refuses fails the scan; one it reads is not checked
  // again by the scan, whose own checks still hold for the rest.
  ReadBig refusing;
  refusing.refuse = true;
  MemberSpans<kSpanTestLeaves, ReadBig> r(text, kTree);
  r.WatchWith(&refusing);
  EXPECT_FALSE(r.Run());
  EXPECT_FALSE(r.stopped());
  for (const std::string bad : {R"({"big":[1,]})", R"({"big":1,"other":[1,]})"}) {
    ReadBig reading;
    MemberSpans<kSpanTestLeaves, ReadBig> b(bad, kTree);
    b.WatchWith(&reading);
    EXPECT_FALSE(b.Run()) << bad;
  }
}

// A string value is stepped over sixteen bytes at a time up to its first
// quote, backslash or control character: each of them, and each escape, is
// found wherever it falls against those blocks and the string's end, and the
// span kept is the whole string.
TEST(MemberSpansTest, StringStopsAreFoundAtEveryPlace) {
  struct Mark {
    const char* name;
    std::string bytes;
  };
  const Mark marks[] = {
      {"an escaped line break", R"(\n)"},  {"an escaped quote", R"(\")"},
      {"an escaped backslash", R"(\\)"}, {"a \\u escape", R"(\u00e9)"},
      {"a bad escape", R"(\q)"},         {"a bad \\u escape", R"(\u00g9)"},
      {"a control byte", "\x01"},        {"a tab", "\t"},
      {"a byte above ASCII", "\xC3\xA9"}, {"a bare backslash", "\\"},
  };
  for (const Mark& m : marks) {
    for (size_t before = 0; before < 40; ++before) {
      for (size_t after : {size_t{0}, size_t{1}, size_t{15}, size_t{16}, size_t{17}, size_t{40}}) {
        // Many marks in a row, as a diff's escaped line breaks come.
        const std::string inner = std::string(before, 'a') + m.bytes + std::string(after, 'b') +
                                  m.bytes + m.bytes + std::string(after, 'c');
        const std::string t = R"({"id":")" + inner + R"(","name":"n"})";
        Scan s(t, kTree);
        const bool accepted = Parse(t).has_value();
        ASSERT_EQ(s.Run(), accepted) << m.name << ", " << before << ", " << after;
        if (accepted) {
          EXPECT_EQ(Leaf(s, kId), "\"" + inner + "\"") << m.name << ", " << before;
          EXPECT_EQ(Leaf(s, kName), R"("n")") << m.name << ", " << before;
        }
      }
    }
  }
}

}  // namespace
}  // namespace wispen::json
