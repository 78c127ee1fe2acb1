#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "internal/runtimelog/sysacl/sysacl.h"
#include "internal/runtimelog/sysacl/sysacl_detail.h"

namespace wispen::runtimelog::sysacl {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

constexpr char kDir[] = "C:/ProgramData/Wispen/Endpoint/logs";
constexpr char kGroup[] = "S-1-5-21-1-2-3-1010";
const std::string kLogDirSDDL =
    "O:S-1-5-32-544D:PAI(A;OICI;0x1f01ff;;;S-1-5-18)(A;OICI;0x1f01ff;;;S-1-5-32-544)(A;OICI;"
    "0x1200a9;;;S-1-5-32-545)(A;OINPIO;0x12019f;;;S-1-5-4)";
const std::string kFamilySDDL =
    "O:S-1-5-32-544D:AI(A;ID;0x1f01ff;;;S-1-5-18)(A;ID;0x1f01ff;;;S-1-5-32-544)(A;ID;0x1200a9;;;"
    "S-1-5-32-545)(A;ID;0x12019f;;;S-1-5-4)";
const std::string kLooseFile = "O:S-1-5-21-7D:AI(A;;0x1f01ff;;;S-1-1-0)";

class RepairTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(m().MakeDirectories(kDir)); }
  winsec::Machine& m() { return machine_.machine(); }
  std::string At(std::string_view name) { return std::string(kDir) + "/" + std::string(name); }
  std::string Sddl(std::string_view name) {
    auto s = m().SddlOf(At(name));
    return s ? *s : "missing";
  }

  winsec::ScopedMachine machine_;
};

TEST_F(RepairTest, SecureLogDirWritesTheSharedDescriptorsAndRemovesLinks) {
  ASSERT_TRUE(m().PutFile(At("runtime.jsonl"), "a\n", kLooseFile));
  ASSERT_TRUE(m().PutFile(At("runtime.jsonl.lock"), ""));
  ASSERT_TRUE(m().PutFile(At("RUNTIME.JSONL.3"), "old"));
  ASSERT_TRUE(m().PutFile(At("notes.txt"), "n", kLooseFile));
  ASSERT_TRUE(m().PutFile("C:/elsewhere.txt", "x"));
  ASSERT_TRUE(m().MakeHardLink(At("runtime.jsonl.4"), "C:/elsewhere.txt"));
  ASSERT_TRUE(m().MakeSymlink(At("innocent-name"), "C:/elsewhere.txt", false));
  ASSERT_TRUE(m().MakeSymlink(At("junction"), "C:/", true));

  ASSERT_TRUE(SecureLogDir(kDir, "runtime.jsonl"));

  EXPECT_EQ(*m().SddlOf(kDir), kLogDirSDDL);
  EXPECT_EQ(Sddl("runtime.jsonl"), kFamilySDDL);
  EXPECT_EQ(Sddl("runtime.jsonl.lock"), kFamilySDDL);
  EXPECT_EQ(Sddl("runtime.jsonl.3"), kFamilySDDL);
  EXPECT_EQ(Sddl("notes.txt"), kLooseFile);
  EXPECT_FALSE(m().Exists(At("runtime.jsonl.4")));
  EXPECT_FALSE(m().Exists(At("innocent-name")));
  EXPECT_FALSE(m().Exists(At("junction")));
  EXPECT_EQ(*m().ContentsOf("C:/elsewhere.txt"), "x");
  EXPECT_EQ(m().OpenHandles(), 0u);

  auto inspected = InspectLogDir(kDir, "runtime.jsonl");
  EXPECT_FALSE(inspected.err);
  EXPECT_TRUE(inspected.appendable);
  EXPECT_THAT(inspected.problems, ElementsAre());
}

TEST_F(RepairTest, PrivilegedWorkRunsOnItsOwnThread) {
  std::thread::id caller = std::this_thread::get_id(), worker;
  std::vector<std::string> privileges;
  m().ClearCalls();
  auto s = detail::withPrivileges([&]() -> Status {
    worker = std::this_thread::get_id();
    privileges = m().EnabledPrivileges();
    return errors::Errorf("work failed");
  });
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Message(), "work failed");
  EXPECT_NE(worker, caller);
  EXPECT_FALSE(m().Impersonating());
  EXPECT_THAT(privileges,
              ElementsAre("SeRestorePrivilege", "SeTakeOwnershipPrivilege", "SeBackupPrivilege"));
  EXPECT_THAT(m().Calls(),
              ElementsAre("ImpersonateSelf", "AdjustTokenPrivileges SeRestorePrivilege",
                          "AdjustTokenPrivileges SeTakeOwnershipPrivilege",
                          "AdjustTokenPrivileges SeBackupPrivilege", "RevertToSelf"));

  m().FailOn("RevertToSelf", "", winsec::kErrorAccessDenied);
  s = detail::withPrivileges([] { return Status{}; });
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Message(), "revert impersonation: RevertToSelf: Access is denied.");

  // Without impersonation the work still runs, without privileges.
  m().FailOn("ImpersonateSelf", "", winsec::kErrorAccessDenied);
  bool ran = false;
  ASSERT_TRUE(detail::withPrivileges([&] {
    ran = true;
    EXPECT_TRUE(m().EnabledPrivileges().empty());
    return Status{};
  }));
  EXPECT_TRUE(ran);
}

TEST_F(RepairTest, EnsureRealDirReplacesALinkAndGivesUpWhenItKeepsChanging) {
  std::string path = At("sub");
  ASSERT_TRUE(m().MakeSymlink(path, "C:/", true));
  auto h = detail::ensureRealDir(path);
  ASSERT_TRUE(h) << h.error().Message();
  ASSERT_TRUE(h->Close());
  EXPECT_FALSE(m().IsLink(path));

  std::string other = At("flaky");
  ASSERT_TRUE(m().MakeSymlink(other, "C:/", true));
  m().After("RemoveDirectory", other,
            [other](winsec::Machine& mm) { (void)mm.MakeSymlink(other, "C:/", true); });
  auto failed = detail::ensureRealDir(other);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Message(), other + " kept changing while it was being secured");

  ASSERT_TRUE(m().PutFile(At("plain"), ""));
  failed = detail::ensureRealDir(At("plain"));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Message(), At("plain") + " exists and is not a directory");

  auto created = detail::ensureRealDir("C:/new/deep/dir");
  ASSERT_TRUE(created);
}

TEST_F(RepairTest, SecureSystemTreeRewritesOnlyWhatHasProblems) {
  std::string root = "C:/ProgramData/Wispen";
  const std::string good_file =
      "O:S-1-5-18D:AI(A;ID;0x1f01ff;;;S-1-5-18)(A;ID;0x1200a9;;;S-1-5-32-545)";
  ASSERT_TRUE(m().PutFile(root + "/good.json", "{}", good_file));
  ASSERT_TRUE(m().PutFile(root + "/loose.json", "{}", kLooseFile));
  ASSERT_TRUE(m().MakeDirectories(root + "/sub/deeper"));
  ASSERT_TRUE(m().PutSecurity(root + "/sub", "O:S-1-5-21-7D:AI(A;OICI;0x1f01ff;;;S-1-5-11)"));
  ASSERT_TRUE(m().PutFile(root + "/sub/deeper/f", "", kLooseFile));
  ASSERT_TRUE(m().PutFile(root + "/Endpoint/logs/runtime.jsonl", "", kLooseFile));
  ASSERT_TRUE(m().PutFile("C:/target", ""));
  ASSERT_TRUE(m().MakeHardLink(root + "/linked", "C:/target"));

  ASSERT_TRUE(SecureSystemTree(root, {"c:/programdata/wispen/endpoint/LOGS/", ""}));

  EXPECT_EQ(*m().SddlOf(root),
            "O:S-1-5-32-544D:PAI(A;OICI;0x1f01ff;;;S-1-5-18)(A;OICI;0x1f01ff;;;S-1-5-32-544)(A;"
            "OICI;0x1200a9;;;S-1-5-32-545)");
  EXPECT_EQ(*m().SddlOf(root + "/good.json"), good_file);
  const std::string tree_file =
      "O:S-1-5-32-544D:AI(A;ID;0x1f01ff;;;S-1-5-18)(A;ID;0x1f01ff;;;S-1-5-32-544)(A;ID;0x1200a9;;;"
      "S-1-5-32-545)";
  EXPECT_EQ(*m().SddlOf(root + "/loose.json"), tree_file);
  EXPECT_EQ(*m().SddlOf(root + "/sub"),
            "O:S-1-5-32-544D:AI(A;OICIID;0x1f01ff;;;S-1-5-18)(A;OICIID;0x1f01ff;;;S-1-5-32-544)(A;"
            "OICIID;0x1200a9;;;S-1-5-32-545)");
  EXPECT_EQ(*m().SddlOf(root + "/sub/deeper/f"), tree_file);
  EXPECT_EQ(*m().SddlOf(root + "/Endpoint/logs/runtime.jsonl"), kLooseFile);
  EXPECT_FALSE(m().Exists(root + "/linked"));
  EXPECT_TRUE(m().Exists("C:/target"));
}

TEST_F(RepairTest, WalkFailuresAreCollectedAndTheWalkGoesOn) {
  ASSERT_TRUE(m().PutFile(At("a"), "", kLooseFile));
  ASSERT_TRUE(m().PutFile(At("b"), "", kLooseFile));
  ASSERT_TRUE(m().PutFile(At("c"), "", kLooseFile));
  m().FailOn("CreateFile", At("a"), winsec::kErrorAccessDenied);
  m().FailOn("SetKernelObjectSecurity", At("b"), winsec::kErrorAccessDenied);
  auto s = detail::walkTree(kDir, TreeDACL(), {});
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Message(),
            "open " + At("a") + ": open " + At("a") + ": Access is denied.\nsecure " + At("b") +
                ": SetKernelObjectSecurity " + At("b") + ": Access is denied.");
  EXPECT_EQ(Sddl("c"), SDDL("S-1-5-32-544", false, InheritedDACL(TreeDACL(), false)));
}

}  // namespace
}  // namespace wispen::runtimelog::sysacl
