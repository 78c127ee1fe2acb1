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

// What stays of the base folder is named folder by folder, each with why;
// folders left empty or holding only lock files go.
TEST_F(LeftoversTest, OwnStateLeftIsNamedWithWhy) {
  const fs::path base = runtimelog::config::BaseDir(true);
  UninstallReport missing;
  ReportOwnStateLeft(true, missing);
  EXPECT_TRUE(missing.Kept.empty());

  fs::create_directories(base / "empty/folders");
  testutil::WriteFileOrDie(base / "logs/runtime.jsonl.lock", "");
  UninstallReport folders_only;
  ReportOwnStateLeft(true, folders_only);
  EXPECT_TRUE(folders_only.Kept.empty());
  EXPECT_FALSE(fs::exists(base)) << "an empty base folder goes too";

  testutil::WriteFileOrDie(base / "rules/mine.yaml", "id: mine\n");
  testutil::WriteFileOrDie(base / "rules/.excerpt-plan-2.json", "{}");
  testutil::WriteFileOrDie(base / "spool/pending.jsonl", "{}\n");
  testutil::WriteFileOrDie(base / "spool/pending.lock", "");
  testutil::WriteFileOrDie(base / "other/cache.bin", "x");
  testutil::WriteFileOrDie(base / "loose.json", "{}");
  fs::create_directories(base / "hooks");
  UninstallReport left;
  ReportOwnStateLeft(true, left);
  const std::string purge = "`wispen endpoint uninstall --purge` removes";
  EXPECT_EQ(left.Kept,
            (Lines{(base / "loose.json").string() + ": a file of Wispen's own; " + purge + " it",
                   (base / "other").string() + ": 1 file(s) of Wispen's own; " + purge + " them",
                   (base / "rules").string() +
                       ": the rule store and the caches made from it (2 file(s)); " + purge +
                       " them",
                   (base / "spool").string() +
                       ": 1 file(s) of hook events staged while the runtime log could not be "
                       "written, in no log yet; a later install takes them in, " +
                       purge + " them"}));
  EXPECT_TRUE(left.Done.empty());
  EXPECT_FALSE(fs::exists(base / "hooks"));
  EXPECT_TRUE(fs::exists(base / "spool/pending.jsonl"));
}

}  // namespace
}  // namespace wispen::endpoint::lifecycle
