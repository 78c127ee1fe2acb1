// The direct "installed?" answer of every hook target agrees with the
// "installed" of its full status record: with nothing in place, after an
// install, with each runtime file the record names broken, and with the
// hook handler gone.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/endpoint/hooks/hookfiles_test.h"
#include "internal/endpoint/hooks/targets/targets.h"
#include "runtimes/catalog/catalog.h"

namespace wispen::endpoint::hooks {
namespace {

using namespace testing;  // NOLINT: test helpers

class TargetInstalledTest : public HookFileTest {
 protected:
  // The record's "installed"; fails the test when the record does not parse.
  static bool RecordInstalled(const std::string& target, const std::string& level,
                              const std::string& log) {
    auto record = json::Parse(TargetStatusRecord(target, level, log, true));
    EXPECT_TRUE(record) << target;
    if (!record) return false;
    const json::Value* v = record->Find("installed");
    return v != nullptr && v->AsBool();
  }

  // The files of the record's "..._path" members that are there.
  static std::vector<fs::path> RecordFiles(const std::string& target, const std::string& level,
                                           const std::string& log) {
    std::vector<fs::path> out;
    auto record = json::Parse(TargetStatusRecord(target, level, log, true));
    if (!record || !record->is_object()) return out;
    for (const json::Member& m : record->members()) {
      if (!m.key.ends_with("_path") || m.key == "binary_path" || !m.value.is_string()) continue;
      std::error_code ec;
      if (fs::is_regular_file(m.value.text(), ec)) out.emplace_back(m.value.text());
    }
    return out;
  }

  static std::vector<std::string> AllTargets() {
    std::vector<std::string> out;
    runtimes::catalog::ForEach([&](const runtimes::catalog::Descriptor& d) {
      if (!d.hook_target.empty()) out.emplace_back(d.hook_target);
    });
    return out;
  }
};

TEST_F(TargetInstalledTest, AgreesWithTheStatusRecordForEveryTarget) {
  const std::string log = (UserBaseDir() / "logs" / "runtime.jsonl").string();
  const std::vector<std::string> targets = AllTargets();
  ASSERT_GT(targets.size(), 25u);
  const fs::path handler = UserBaseDir() / "hooks" / "wispen-hooks";
  const fs::path work = Work();
  int installed_after_install = 0;
  for (const char* level : {"user", "project"}) {
    for (const std::string& target : targets) {
      SCOPED_TRACE(target + " at " + level);
      // Nothing in place.
      EXPECT_FALSE(TargetInstalled(target, level, log, true));
      EXPECT_FALSE(RecordInstalled(target, level, log));

      // Installed, when this build and machine can install it.
      if (auto r = InstallTarget(target, level, log, true); r) {
        const bool want = RecordInstalled(target, level, log);
        EXPECT_EQ(TargetInstalled(target, level, log, true), want);
        installed_after_install += want ? 1 : 0;

        // The handler gone: the targets that check it say no, and both
        // answers agree.
        const std::string handler_bytes = testutil::ReadFileOrDie(handler);
        fs::remove(handler);
        EXPECT_EQ(TargetInstalled(target, level, log, true), RecordInstalled(target, level, log));
        testutil::WriteFileOrDie(handler, handler_bytes);
        fs::permissions(handler, fs::perms::owner_all);

        // Every runtime file the record names broken.
        for (const fs::path& file : RecordFiles(target, level, log)) {
          testutil::WriteFileOrDie(file, "{ broken");
        }
        EXPECT_EQ(TargetInstalled(target, level, log, true), RecordInstalled(target, level, log));
      }
    }
    // The next level starts from nothing again.
    fs::remove_all(Home());
    fs::remove_all(work);
    fs::create_directories(Home());
    fs::create_directories(work);
    fs::current_path(work);
  }
  // The installs took: the comparison saw installed targets, not only
  // absent ones.
  EXPECT_GT(installed_after_install, 40);
}

TEST_F(TargetInstalledTest, UnknownTargetIsNotInstalled) {
  EXPECT_FALSE(TargetInstalled("nope", "user", "/tmp/unused.jsonl", true));
  EXPECT_FALSE(TargetInstalled("", "user", "/tmp/unused.jsonl", true));
}

}  // namespace
}  // namespace wispen::endpoint::hooks
