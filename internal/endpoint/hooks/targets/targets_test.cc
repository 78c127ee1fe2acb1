#include "internal/endpoint/hooks/targets/targets.h"

#include <gtest/gtest.h>

#include <string>

namespace wispen::endpoint::hooks {
namespace {

TEST(HookTargets, DisplayNamesAndUnknownTargets) {
  EXPECT_EQ(TargetDisplayName("claude"), "Claude Code");
  EXPECT_EQ(TargetDisplayName("devin-desktop"), "Devin Desktop via Cascade/Windsurf");
  EXPECT_EQ(TargetDisplayName("nope"), "");
  // A target without an installer names itself in the refusal; the install
  // and the uninstall refuse alike.
  auto installed = InstallTarget("nope", "user", "/tmp/unused.jsonl", true);
  ASSERT_FALSE(installed);
  EXPECT_EQ(installed.error().Message(), " endpoint hooks are not supported yet");
  auto removed = UninstallTarget("nope", "user", "/tmp/unused.jsonl", true);
  ASSERT_FALSE(removed);
  EXPECT_EQ(removed.error().Message(), " endpoint hooks are not supported yet");
}

}  // namespace
}  // namespace wispen::endpoint::hooks
