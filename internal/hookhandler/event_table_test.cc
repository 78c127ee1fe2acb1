#include "internal/hookhandler/event_table.h"

#include <gtest/gtest.h>

#include <string_view>

namespace wispen::hookhandler {
namespace {

using runtimes::catalog::Runtime;

// Each table's platform word is the catalogue's first word for its runtime,
// the word that keys the raw map of its records.
TEST(EventTableTest, PlatformOfIsTheCataloguesFirstWord) {
  struct Case {
    std::string_view (*word)();
    Runtime runtime;
    std::string_view want;
  };
  const Case cases[] = {
      {PlatformOf<Runtime::kAmp>, Runtime::kAmp, "amp"},
      {PlatformOf<Runtime::kOpenCode>, Runtime::kOpenCode, "opencode"},
      {PlatformOf<Runtime::kCodexCli>, Runtime::kCodexCli, "codex"},
      {PlatformOf<Runtime::kMistralVibe>, Runtime::kMistralVibe, "mistral_vibe"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.word(), runtimes::catalog::Platform(c.runtime));
    EXPECT_EQ(c.word(), c.want);
  }
}

// Each class of completed tool call records under its own action and category.
TEST(EventTableTest, RecordKindOfEachToolClass) {
  struct Case {
    ToolClass cls;
    std::string_view action;
    std::string_view category;
  };
  const Case cases[] = {
      {ToolClass::kCommand, "command.executed", "command"},
      {ToolClass::kRead, "file.read", "file"},
      {ToolClass::kModify, "file.modified", "file"},
      {ToolClass::kMCP, "mcp.tool_invoked", "mcp"},
      {ToolClass::kOther, "tool.completed", "tool"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(RecordKindOf(c.cls).action, c.action);
    EXPECT_EQ(RecordKindOf(c.cls).category, c.category);
  }
  static_assert(RecordKindOf(ToolClass::kOther).action == "tool.completed");
}

// The short names are the frame's helpers themselves.
TEST(EventTableTest, ShortNamesAreTheFramesHelpers) {
  EXPECT_EQ(&Str, &detail::Str);
  EXPECT_EQ(&Record, &detail::Record);
  EXPECT_EQ(&NonEmptyMap, &detail::NonEmptyMap);
  EXPECT_EQ(kRetainLimit, detail::kRetainLimit);
  json::Value fields = Obj();
  ObjectAt(fields, "file").Set("path", Str("a.py"));
  EXPECT_TRUE(NonEmptyMap(fields, "file"));
  EXPECT_EQ(StringMember(*fields.Find("file"), "path"), "a.py");
  EXPECT_EQ(Language("a.py"), detail::Language("a.py"));
}

}  // namespace
}  // namespace wispen::hookhandler
