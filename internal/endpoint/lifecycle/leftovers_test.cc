#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "internal/endpoint/hooks/hooks.h"
#include "internal/endpoint/lifecycle/uninstall.h"
#include "internal/runtimelog/config/config.h"
#include "lib/testutil/testutil.h"

namespace wispen::endpoint::lifecycle {
namespace {

namespace fs = std::filesystem;
using Lines = std::vector<std::string>;

class LeftoversTest : public testutil::TempHomeTest {};

TEST_F(LeftoversTest, HookHandlerGoesOnlyWhenNoHookStillRunsIt) {
  const fs::path handler = hooks::endpointHookBinaryPath(true);
  UninstallReport none;
  RemoveHookHandler(true, false, none);
  EXPECT_TRUE(none.Done.empty());
  EXPECT_TRUE(none.Kept.empty());

  testutil::WriteFileOrDie(handler, "binary");
  UninstallReport left;
  RemoveHookHandler(true, true, left);
  EXPECT_TRUE(left.Done.empty());
  EXPECT_EQ(left.Kept,
            (Lines{handler.string() + ": the hooks left in place still run it; remove them first"}));
  EXPECT_TRUE(fs::exists(handler));

  // Its folder goes with it only when nothing else is in it.
  testutil::WriteFileOrDie(handler.parent_path() / "other", "x");
  UninstallReport removed;
  RemoveHookHandler(true, false, removed);
  EXPECT_EQ(removed.Done, (Lines{"Removed the hook handler " + handler.string() + "."}));
  EXPECT_TRUE(removed.Kept.empty());
  EXPECT_FALSE(fs::exists(handler));
  EXPECT_TRUE(fs::exists(handler.parent_path()));

  fs::remove(handler.parent_path() / "other");
  testutil::WriteFileOrDie(handler, "binary");
  UninstallReport alone;
  RemoveHookHandler(true, false, alone);
  EXPECT_EQ(alone.Done.size(), 1u);
  EXPECT_FALSE(fs::exists(handler.parent_path()));
}

TEST_F(LeftoversTest, OwnStateFilesAreCounted) {
  const fs::path base = runtimelog::config::BaseDir(true);
  UninstallReport missing;
  ReportOwnStateLeft(true, missing);
  EXPECT_TRUE(missing.Kept.empty());

  fs::create_directories(base / "empty/folders");
  UninstallReport folders_only;
  ReportOwnStateLeft(true, folders_only);
  EXPECT_TRUE(folders_only.Kept.empty());

  testutil::WriteFileOrDie(base / "sessionsync/cursor.json", "{}");
  testutil::WriteFileOrDie(base / "rules/cache/a.bin", "x");
  UninstallReport two;
  ReportOwnStateLeft(true, two);
  EXPECT_EQ(two.Kept,
            (Lines{base.string() +
                   ": 2 file(s) of Wispen's own state (session sync cursors, rule caches); they "
                   "change nothing on this machine, and removing the folder forgets them"}));
  EXPECT_TRUE(two.Done.empty());
}

}  // namespace
}  // namespace wispen::endpoint::lifecycle
