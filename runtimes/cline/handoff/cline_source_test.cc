#include "runtimes/cline/handoff/cline_source.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "lib/testutil/testutil.h"

namespace wispen::handoff {
namespace {

namespace fs = std::filesystem;

class ClineSourceTest : public testutil::TempHomeTest {};

TEST_F(ClineSourceTest, ClineMessageFileWinsOverHistory) {
  fs::path cline = TempDir() / "cline";
  const std::string id = "task-0123456789abcdef";
  testutil::WriteFileOrDie(
      cline / "data" / "tasks" / id / "api_conversation_history.json",
      R"([{"role":"user","ts":1700000000000,"content":[{"type":"text","text":"<task>\nAdd a parser\n</task>"}]}])");
  testutil::WriteFileOrDie(
      cline / "data" / "sessions" / id / (id + ".messages.json"),
      R"({"messages":[{"role":"user","content":"Review the parser","timestamp":"2023-11-14T22:13:20.500Z"}]})");
  clineSource src(cline.string());
  Source::Listing l = src.List();
  ASSERT_FALSE(l.error) << l.error->Message();
  ASSERT_EQ(l.sessions.size(), 1u);
  EXPECT_EQ(l.sessions[0].Store, "messages");
  auto events = src.Events(l.sessions[0]);
  ASSERT_TRUE(events) << events.error().Message();
  bool review = false;
  for (const auto& e : *events) {
    if (e.prompt && e.prompt->text.find("Review the parser") != std::string::npos) review = true;
  }
  EXPECT_TRUE(review);
}

}  // namespace
}  // namespace wispen::handoff
