// The link-note text: reading lines and notes, merging, filling addresses,
// and which share addresses are accepted.
#include "internal/gitlink/note.h"

#include <gtest/gtest.h>

#include <string>

namespace wispen::gitlink {
namespace {

const std::string kURL = "https://share.test/t/abc";

class NoteTest : public ::testing::Test {
 protected:
  void SetUp() override { AllowShareHost(" Share.Test "); }
};

TEST_F(NoteTest, ShareAddresses) {
  struct Case {
    std::string url;
    bool ok;
  };
  const Case cases[] = {
      {kURL, true},
      {"HTTPS://share.test/t/abc", true},
      {"https://SHARE.test/x", true},
      {"http://share.test/t/abc", false},
      {"https://user@share.test/t", false},
      {"https://share.test:8443/t", false},
      {"https://other.test/t", false},
      {"https:share.test/t", false},
      {"https://share.test/t abc", false},
      {"https://share.test/" + std::string(500, 'a'), false},
      {"", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(ValidShareURL(c.url), c.ok);
  }
  AllowShareHost("share.test:8443");
  EXPECT_TRUE(ValidShareURL("https://share.test:8443/t"));
  AllowShareHost("   ");
  EXPECT_FALSE(ValidShareURL("https:///t"));
}

TEST_F(NoteTest, ParseLineTable) {
  struct Case {
    std::string line;
    std::optional<Link> want;
  };
  const std::string long_id(257, 'x');
  const Case cases[] = {
      {"wispen:claude_code/s1", Link{"claude_code", "s1", ""}},
      {"  wispen:claude_code/s1 " + kURL + " extra", Link{"claude_code", "s1", kURL}},
      {"wispen:claude_code/s1\t" + kURL, Link{"claude_code", "s1", kURL}},
      {"wispen:codex/a/b/c", Link{"codex", "a/b/c", ""}},
      {"wispen:codex/s2 http://share.test/t/x", Link{"codex", "s2", ""}},
      {"wispen:codex/s2 https://share.test:99/t", Link{"codex", "s2", ""}},
      {"wispen:Claude/s1", std::nullopt},
      {"wispen:claude/" + long_id, std::nullopt},
      {"wispen:claude/caf\xc3\xa9", std::nullopt},
      {"wispen:claude", std::nullopt},
      {"wispen:/s1", std::nullopt},
      {"Wispen:claude/s1", std::nullopt},
      {"reviewed by someone", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(ParseLine(c.line), c.want);
  }
  EXPECT_EQ(Line(Link{"x", "1", "http://share.test/a"}), "wispen:x/1");
  EXPECT_EQ(Line(Link{"x", "1", kURL}), "wispen:x/1 " + kURL);
  EXPECT_EQ(ParseNote("wispen:x/1\nfoo\nwispen:x/1 " + kURL + "\nwispen:y/2\n"),
            (std::vector<Link>{{"x", "1", kURL}, {"y", "2", ""}}));
}

TEST_F(NoteTest, MergeNoteTable) {
  const std::string long_id(257, 'x');
  struct Case {
    const char* name;
    std::string note;
    std::vector<Link> links;
    std::string want;
  };
  const Case cases[] = {
      {"empty note",
       "",
       {{"a", "1", ""}, {"b", "2", kURL}, {"a", "1", ""}},
       "wispen:a/1\nwispen:b/2 " + kURL + "\n"},
      {"blank only", "\n  \n\r\n", {}, ""},
      {"invalid link skipped", "", {{"A", "1", ""}}, ""},
      {"foreign text kept, CR and blanks dropped",
       "note: ok\r\n\nwispen:a/1\r\n",
       {{"b", "2", ""}},
       "note: ok\nwispen:a/1\nwispen:b/2\n"},
      {"bare line upgraded in place",
       "wispen:a/1\nother\n",
       {{"a", "1", kURL}},
       "wispen:a/1 " + kURL + "\nother\n"},
      {"no address changes nothing",
       "wispen:a/1 " + kURL + "\n",
       {{"a", "1", ""}},
       "wispen:a/1 " + kURL + "\n"},
      {"bad address does not upgrade",
       "wispen:a/1\n",
       {{"a", "1", "http://share.test/x"}},
       "wispen:a/1\n"},
      {"duplicate: first bare, second with address",
       "wispen:a/1\nx\nwispen:a/1 " + kURL + "\n",
       {},
       "wispen:a/1 " + kURL + "\nx\n"},
      {"duplicate: both with address keeps the first",
       "wispen:a/1 " + kURL + "\nwispen:a/1 https://share.test/other\n",
       {},
       "wispen:a/1 " + kURL + "\n"},
      {"upper-case harness and long id are foreign text",
       "wispen:Claude/s1\nwispen:c/" + long_id + "\n",
       {{"c", "1", ""}},
       "wispen:Claude/s1\nwispen:c/" + long_id + "\nwispen:c/1\n"},
      {"no final line feed", "wispen:a/1", {}, "wispen:a/1\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(MergeNote(c.note, c.links), c.want);
  }
  EXPECT_EQ(normalizeNote("wispen:a/1\n\nwispen:a/1\n"), "wispen:a/1\n");
}

TEST_F(NoteTest, SetLinkURLs) {
  const std::string note = "wispen:a/1\n  wispen:b/2  \nwispen:c/3 " + kURL + "\nfree text\n";
  EXPECT_EQ(SetLinkURLs(note, {}), note);
  EXPECT_EQ(SetLinkURLs(note, {{"a/1", kURL},
                               {"b/2", "https://share.test/b"},
                               {"c/3", "https://share.test/c"},
                               {"d/4", kURL}}),
            "wispen:a/1 " + kURL + "\nwispen:b/2 https://share.test/b\nwispen:c/3 " + kURL +
                "\nfree text\n");
  EXPECT_EQ(SetLinkURLs("wispen:a/1", {{"a/1", "http://share.test/x"}}), "wispen:a/1");
}

}  // namespace
}  // namespace wispen::gitlink
