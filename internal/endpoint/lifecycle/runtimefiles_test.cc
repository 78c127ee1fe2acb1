#include "internal/endpoint/lifecycle/runtimefiles.h"

#include <gtest/gtest.h>

#include "internal/runtimelog/config/config.h"
#include "internal/foreignfile/foreignfile.h"
#include "lib/testutil/testutil.h"

namespace wispen::endpoint::lifecycle {
namespace {

namespace fs = std::filesystem;

class RuntimeFileJournalTest : public testutil::TempHomeTest {
 protected:
  // An install that edits `edited` (which holds "before") and creates
  // `created`, as the runtime configurators and hook installers write.
  void Install() {
    ASSERT_TRUE(writeManifest(true, Manifest{}));
    RuntimeFileJournal journal(true);
    ASSERT_TRUE(foreignfile::Write(edited_, "before+wispen", 0600));
    ASSERT_TRUE(foreignfile::Write(edited_, "before+wispen+hooks", 0600));
    ASSERT_TRUE(foreignfile::Write(created_, "wispen plug-in", 0644));
    ASSERT_TRUE(journal.Record());
    auto changes = journal.Changes();
    ASSERT_EQ(changes.size(), 2u);
    EXPECT_EQ(changes[0].Before, "before");
    EXPECT_EQ(changes[0].After, "before+wispen+hooks");
    EXPECT_EQ(changes[1].Before, "");
  }
  std::vector<RuntimeFile> Recorded() {
    auto m = ReadManifest(true);
    return m ? m->RuntimeFiles : std::vector<RuntimeFile>{};
  }
  void SetUp() override {
    TempHomeTest::SetUp();
    edited_ = TempDir() / "runtime" / "settings.json";
    created_ = TempDir() / "runtime" / "plugin.ts";
  }
  fs::path edited_;
  fs::path created_;
};

TEST_F(RuntimeFileJournalTest, PutsBackOnlyWhatTheUserDidNotEdit) {
  struct Case {
    std::string name;
    std::function<void(const fs::path&, const fs::path&)> after_install;
    RuntimeFileAction::Kind edited_outcome;
    RuntimeFileAction::Kind created_outcome;
    std::string edited_content;  // after the put-back; "" for no file
    bool created_stays;
  };
  const Case cases[] = {
      {"untouched", [](const fs::path&, const fs::path&) {},
       RuntimeFileAction::Kind::kRestored, RuntimeFileAction::Kind::kRemoved, "before", false},
      {"both edited",
       [](const fs::path& e, const fs::path& c) {
         testutil::WriteFileOrDie(e, "before+wispen+hooks+mine");
         testutil::WriteFileOrDie(c, "wispen plug-in, changed");
       },
       RuntimeFileAction::Kind::kEdited, RuntimeFileAction::Kind::kEdited,
       "before+wispen+hooks+mine", true},
      {"removed by the user",
       [](const fs::path& e, const fs::path& c) {
         fs::remove(e);
         fs::remove(c);
       },
       RuntimeFileAction::Kind::kGone, RuntimeFileAction::Kind::kGone, "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testutil::WriteFileOrDie(edited_, "before");
    fs::remove(created_);
    fs::remove_all(originalsDir(true));
    Install();
    c.after_install(edited_, created_);
    std::vector<std::string> failed;
    auto actions = putBackRuntimeFiles(Recorded(), failed);
    EXPECT_TRUE(failed.empty());
    ASSERT_EQ(actions.size(), 2u);
    EXPECT_EQ(actions[0].What, c.edited_outcome);
    EXPECT_TRUE(actions[0].HasBefore);
    EXPECT_EQ(actions[0].Before, "before");
    EXPECT_EQ(actions[1].What, c.created_outcome);
    EXPECT_FALSE(actions[1].HasBefore);
    if (c.edited_content.empty()) {
      EXPECT_FALSE(fs::exists(edited_));
    } else {
      EXPECT_EQ(testutil::ReadFileOrDie(edited_), c.edited_content);
    }
    EXPECT_EQ(fs::exists(created_), c.created_stays);
  }
}

TEST_F(RuntimeFileJournalTest, AReinstallKeepsTheFirstOriginal) {
  testutil::WriteFileOrDie(edited_, "before");
  Install();
  // The second install finds the file as the first one left it.
  Manifest earlier;
  earlier.RuntimeFiles = Recorded();
  ASSERT_TRUE(writeManifest(true, earlier));
  {
    RuntimeFileJournal journal(true);
    ASSERT_TRUE(writeManifest(true, Manifest{}));  // the reinstall's own manifest
    ASSERT_TRUE(foreignfile::Write(edited_, "before+wispen2", 0600));
    ASSERT_TRUE(journal.Record());
  }
  std::vector<std::string> failed;
  auto actions = putBackRuntimeFiles(Recorded(), failed);
  ASSERT_EQ(actions.size(), 2u);
  EXPECT_EQ(actions[0].What, RuntimeFileAction::Kind::kRestored);
  EXPECT_EQ(testutil::ReadFileOrDie(edited_), "before");
  // The plug-in the first install made is still recorded and goes too.
  EXPECT_EQ(actions[1].What, RuntimeFileAction::Kind::kRemoved);
  EXPECT_FALSE(fs::exists(created_));
}

TEST_F(RuntimeFileJournalTest, NothingIsRecordedWithoutAManifestOrAfterTheJournalEnds) {
  testutil::WriteFileOrDie(edited_, "before");
  {
    RuntimeFileJournal journal(true);
    ASSERT_TRUE(foreignfile::Write(edited_, "x", 0600));
    ASSERT_TRUE(journal.Record());  // a failed install left no manifest
  }
  EXPECT_FALSE(fs::exists(manifestPath(true)));
  EXPECT_FALSE(foreignfile::beforeWrite);
}

}  // namespace
}  // namespace wispen::endpoint::lifecycle
