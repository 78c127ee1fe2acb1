#include "internal/hookhandler/diff/diff.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

namespace wispen::hookhandler::diff {
namespace {

json::Value J(std::string_view text) {
  auto v = json::Parse(text);
  EXPECT_TRUE(v.has_value()) << text;
  return v ? *v : json::Value();
}

struct ToolCase {
  const char* name;
  const char* tool;
  const char* input;
  const char* response;
  const char* want;
};

TEST(DiffTest, FromToolResponseCases) {
  const ToolCase cases[] = {
      {"edit one line", "Edit", R"({"file_path":"/w/src/app.py","old_string":"a","new_string":"b"})",
       "null", "--- a/app.py\n+++ b/app.py\n@@ -1,1 +1,1 @@\n-a\n+b"},
      {"edit only new text", "edit", R"({"path":"x.go","new_string":"n\n"})", "null",
       "--- a/x.go\n+++ b/x.go\n@@ -1,0 +1,1 @@\n+n"},
      {"edit both empty", "Edit", R"({"file_path":"x.go"})", "null", ""},
      {"edit of lines keeps empty ones and carriage returns", "Edit",
       R"({"file_path":"x","old_string":"a\n\nb\r\nc\n\n","new_string":"\n"})", "null",
       "--- a/x\n+++ b/x\n@@ -1,5 +1,1 @@\n-a\n-\n-b\r\n-c\n-\n+"},
      {"edit only old text", "Edit", R"({"file_path":"x","old_string":"o\np"})", "null",
       "--- a/x\n+++ b/x\n@@ -1,2 +1,0 @@\n-o\n-p"},
      {"other case gives none", "EDIT", R"({"file_path":"x","old_string":"a","new_string":"b"})",
       "null", ""},
      {"Replace is not replace", "Replace",
       R"({"file_path":"x","old_string":"a","new_string":"b"})", "null", ""},
      {"old and new from the response", "replace", R"({"file_path":"x"})",
       R"({"oldString":"a","newString":"b"})", "--- a/x\n+++ b/x\n@@ -1,1 +1,1 @@\n-a\n+b"},
      {"structured patch wins over the name", "Whatever", R"({"file_path":"/d/f.txt"})",
       R"({"structuredPatch":[{"oldStart":3,"oldLines":2,"newStart":3.9,"newLines":"x","lines":[" c","-d","+e",7]},5]})",
       "--- a/f.txt\n+++ b/f.txt\n@@ -3,2 +3,0 @@\n c\n-d\n+e"},
      {"write new file without final newline", "Write", R"({"file_path":"/a/n.txt","content":"x"})",
       "null", "--- a/n.txt\n+++ b/n.txt\n@@ -0,0 +1,1 @@\n+x\n\\ No newline at end of file"},
      {"write with neither content", "Write", R"({"file_path":"/a/n.txt"})", "null",
       "--- a/n.txt\n+++ b/n.txt\n@@ -0,0 +1,0 @@"},
      {"write over old content lists all lines", "Write",
       R"({"file_path":"n","content":"a\n","originalFile":"a\n"})", "null",
       "--- a/n\n+++ b/n\n@@ -1,1 +1,1 @@\n-a\n+a"},
      {"a lone line feed is one empty line", "Write", R"({"file_path":"n","content":"\n"})",
       "null", "--- a/n\n+++ b/n\n@@ -0,0 +1,1 @@\n+"},
      {"multi edit with its own file", "MultiEdit",
       R"({"file_path":"/r/a.c","edits":[{"old_string":"1","new_string":"2"},{"file_path":"/r/b.c","old_string":"3","new_string":"4"},"skip"]})",
       "null",
       "--- a/a.c\n+++ b/a.c\n@@ -1,1 +1,1 @@\n-1\n+2\n\n--- a/b.c\n+++ b/b.c\n@@ -1,1 +1,1 @@\n-3\n+4"},
      {"multi edit without edits", "MultiEdit", R"({"file_path":"a"})", "null", ""},
      {"path of quotes and blanks", "Edit", R"({"file_path":"  \"\" ","old_string":"a","new_string":"b"})",
       "null", ""},
      {"quoted path", "Edit", R"({"file_path":" \"/x/q.py\" ","old_string":"a","new_string":"b"})",
       "null", "--- a/q.py\n+++ b/q.py\n@@ -1,1 +1,1 @@\n-a\n+b"},
      {"copilot patch without headers", "apply_patch", R"({"filePath":"/p/z.ts","input":"just text"})",
       "null", "--- a/z.ts\n+++ b/z.ts\njust text"},
      {"copilot patch with headers", "copilot_applyPatch",
       R"({"filePath":"/p/z.ts","input":"*** Begin Patch\n*** Update File: /p/src/y.ts\n@@@ -1 +1 @@@\n-a\n+b\n*** End Patch"})",
       "null", "--- a/y.ts\n+++ b/y.ts\n@@ -1 +1 @@\n-a\n+b"},
      {"copilot add and delete", "apply_patch",
       R"({"filePath":"/p/z.ts","input":"*** Add File: n.ts\n+x\n*** Delete File:\n"})", "null",
       "--- /dev/null\n+++ b/n.ts\n+x\n--- a/z.ts\n+++ /dev/null\n"},
      {"create file", "create_file", R"({"filePath":"/p/c.md","content":"a\nb\n"})", "null",
       "--- a/c.md\n+++ b/c.md\n@@ -0,0 +1,2 @@\n+a\n+b"},
      {"insert edit", "copilot_insertEdit", R"({"filePath":"/p/c.md","code":"k\n"})", "null",
       "--- a/c.md\n+++ b/c.md\n@@ -0,0 +1,1 @@\n+k"},
      {"unknown tool", "Read", R"({"file_path":"a"})", "null", ""},
  };
  for (const ToolCase& c : cases) {
    EXPECT_EQ(FromToolResponse(c.tool, J(c.input), J(c.response)), c.want) << c.name;
  }
}

// An edit's diff over long texts is each line SplitLines gives, marked, for
// lines of every length around the 16 bytes copied at a time, empty ones,
// carriage returns and texts with and without a final line feed.
TEST(DiffTest, EditDiffOfLongTextsIsTheirMarkedLines) {
  std::mt19937 rng(5);
  for (int round = 0; round < 300; ++round) {
    std::string texts[2];
    for (std::string& t : texts) {
      const int lines = static_cast<int>(rng() % 12);
      for (int l = 0; l < lines; ++l) {
        const size_t n = rng() % 40;
        for (size_t k = 0; k < n; ++k) t += "ab\r =x"[rng() % 7];
        if (l + 1 < lines || rng() % 2 == 0) t += '\n';
      }
    }
    if (texts[0].empty() && texts[1].empty()) continue;
    std::string want = "--- a/f.c\n+++ b/f.c\n@@ -1," +
                       std::to_string(SplitLines(texts[0]).size()) + " +1," +
                       std::to_string(SplitLines(texts[1]).size()) + " @@";
    for (std::string_view l : SplitLines(texts[0])) want.append("\n-").append(l);
    for (std::string_view l : SplitLines(texts[1])) want.append("\n+").append(l);
    json::Value input = json::Value::Object();
    input.Set("file_path", json::Value::String("/w/f.c"));
    input.Set("old_string", json::Value::String(texts[0]));
    input.Set("new_string", json::Value::String(texts[1]));
    ASSERT_EQ(FromToolResponse("Edit", input, json::Value()), want) << texts[0] << "|" << texts[1];
  }
}

TEST(DiffTest, OtherShapes) {
  EXPECT_EQ(FromCursorEdits("/a/b.rs", J(R"([{"old_string":"a","new_string":"b"},1,{"old_string":"","new_string":""},{"old_string":"c","new_string":""}])")),
            "--- a/b.rs\n+++ b/b.rs\n@@ -1,1 +1,1 @@\n-a\n+b\n\n--- a/b.rs\n+++ b/b.rs\n@@ -1,1 +1,0 @@\n-c");
  EXPECT_EQ(FromCursorEdits("/a/b.rs", J("[]")), "");
  EXPECT_EQ(FromEditorCommandWrite("", "fs_append", J(R"({"path":"/k/l.txt","content":"z\n"})"),
                                   J("null")),
            "--- a/l.txt\n+++ b/l.txt\n@@ -1,0 +1,1 @@\n+z");
  EXPECT_EQ(FromEditorCommandWrite("create", "", J(R"({"path":"/k/l.txt","file_text":"q"})"),
                                   J("null")),
            "--- a/l.txt\n+++ b/l.txt\n@@ -0,0 +1,1 @@\n+q\n\\ No newline at end of file");
  EXPECT_EQ(FromEditorCommandWrite("str_replace", "", J(R"({"path":"l","old_str":"a","new_str":"b"})"),
                                   J("null")),
            "--- a/l\n+++ b/l\n@@ -1,1 +1,1 @@\n-a\n+b");
  EXPECT_EQ(FromEditorCommandWrite("view", "", J(R"({"path":"l","content":"a"})"), J("null")), "");
  EXPECT_EQ(FromEditorCommandWrite("", "fs_read", J(R"({"path":"l","content":"a"})"), J("null")), "");
  EXPECT_EQ(FromEditFragments(" \"/w/e.py\" ", "x", "x"), "");
  EXPECT_EQ(FromEditFragments("", "x", "y"), "");
  EXPECT_EQ(FromEditFragments("/w/e.py", "x", "y"), "--- a/e.py\n+++ b/e.py\n@@ -1,1 +1,1 @@\n-x\n+y");
  EXPECT_EQ(FromContentChange("/w/f", "same", "same"), "");
  EXPECT_EQ(FromContentChange("/w/f", "", ""), "");
  EXPECT_EQ(FromContentChange("/w/f", "a", "b\n"),
            "--- a/f\n+++ b/f\n@@ -1,1 +1,1 @@\n-a\n\\ No newline at end of file\n+b");
}

TEST(DiffTest, SplitLines) {
  EXPECT_TRUE(SplitLines("").empty());
  EXPECT_EQ(SplitLines("\n"), (std::vector<std::string_view>{""}));
  EXPECT_EQ(SplitLines("a\n\n"), (std::vector<std::string_view>{"a", ""}));
  EXPECT_EQ(SplitLines("a\r\nb"), (std::vector<std::string_view>{"a\r", "b"}));
}

}  // namespace
}  // namespace wispen::hookhandler::diff
