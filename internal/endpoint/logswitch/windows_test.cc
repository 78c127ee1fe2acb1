#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/endpoint/logswitch/logswitch.h"
#include "internal/runtimelog/sysacl/sysacl.h"
#include "lib/sys/winsecurity/winsecurity.h"
#include "lib/testutil/testutil.h"

namespace wispen::endpoint::logswitch::windows {
namespace {

namespace winsec = sys::winsecurity;
using ::testing::HasSubstr;

constexpr char kDir[] = "C:/ProgramData/Wispen/Endpoint/logs";
constexpr char kLog[] = "C:/ProgramData/Wispen/Endpoint/logs/runtime.jsonl";
const std::string kGroup = "S-1-5-21-1-2-3-1010";
const std::string kLogDirSDDL =
    "O:S-1-5-32-544D:PAI(A;OICI;0x1f01ff;;;S-1-5-18)(A;OICI;0x1f01ff;;;S-1-5-32-544)(A;OICI;"
    "0x1200a9;;;S-1-5-32-545)(A;OINPIO;0x12019f;;;S-1-5-4)";
const std::string kSharedFile =
    "O:S-1-5-32-544D:AI(A;ID;0x1f01ff;;;S-1-5-18)(A;ID;0x1f01ff;;;S-1-5-32-544)(A;ID;0x1200a9;;;"
    "S-1-5-32-545)(A;ID;0x12019f;;;S-1-5-4)";
const std::string kRestrictedDir =
    "O:S-1-5-32-544D:PAI(A;OICI;0x1f01ff;;;S-1-5-18)(A;OICI;0x1f01ff;;;S-1-5-32-544)(A;OICI;"
    "0x1200a9;;;" +
    kGroup + ")";
const std::string kRestrictedFile =
    "O:S-1-5-32-544D:AI(A;ID;0x1f01ff;;;S-1-5-18)(A;ID;0x1f01ff;;;S-1-5-32-544)(A;ID;0x1200a9;;;" +
    kGroup + ")";
const std::string kProtectedLock =
    "O:S-1-5-32-544D:PAI(A;;0x1f01ff;;;S-1-5-18)(A;;0x1f01ff;;;S-1-5-32-544)";

class WindowsSwitchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    m().SetDefaultOwner("S-1-5-32-544");  // an elevated administrator
    ASSERT_TRUE(m().MakeDirectories("C:/ProgramData/Wispen/Endpoint"));
  }
  winsec::Machine& m() { return machine_.machine(); }
  std::string At(std::string_view name) { return std::string(kDir) + "/" + std::string(name); }
  std::string Sddl(std::string_view name) {
    auto s = m().SddlOf(At(name));
    return s ? *s : "missing";
  }
  bool Renamed() {
    for (const auto& c : m().Calls()) {
      if (c.rfind("Rename", 0) == 0 && c.find(".restrict-") != std::string::npos) return true;
    }
    return false;
  }
  bool Leftovers() {
    auto names = m().ListDirectory(kDir);
    for (const auto& n : *names) {
      if (n.find(".restrict-") != std::string::npos ||
          n.find(".wispen-log-access.") != std::string::npos) {
        return true;
      }
    }
    return false;
  }
  void ExpectShared() {
    EXPECT_EQ(*m().SddlOf(kDir), kLogDirSDDL);
    EXPECT_EQ(Sddl("runtime.jsonl"), kSharedFile);
    EXPECT_EQ(Sddl("runtime.jsonl.lock"), kSharedFile);
    EXPECT_FALSE(m().Exists(At(".wispen-log-access")));
    EXPECT_FALSE(RuntimeLogAccessRestricted(kLog));
  }
  winsec::Handle Hold(std::string_view name, uint32_t share) {
    winsec::CreateOptions o;
    o.access = winsec::kFileAppendData;
    o.share = share;
    auto h = m().CreateFile(At(name), o);
    EXPECT_TRUE(h);
    return h ? *h : 0;
  }

  winsec::ScopedMachine machine_;
  testutil::Override<decltype(readersGroupSID)> sid_{
      readersGroupSID, []() -> Result<std::string> { return kGroup; }};
  testutil::Override<decltype(UserProfile)> profile_{UserProfile,
                                                     [] { return std::string("C:/Users/me"); }};
  testutil::Override<std::chrono::milliseconds> retry_{replace_retry_window,
                                                       std::chrono::milliseconds(200)};
  testutil::Override<std::chrono::milliseconds> lock_wait_{restrict_lock_wait,
                                                           std::chrono::milliseconds(100)};
};

TEST_F(WindowsSwitchTest, RestrictThenShareRoundTrips) {
  ASSERT_TRUE(EnsureSystemLogWritable(kLog));
  ExpectShared();
  auto shared = inspectSystemLog(kLog);
  EXPECT_FALSE(shared.err);
  EXPECT_TRUE(shared.appendable);
  EXPECT_TRUE(shared.problems.empty());

  ASSERT_TRUE(m().PutFile(kLog, "line 1\n"));
  ASSERT_TRUE(m().PutFile(At("runtime.jsonl.1"), "old\n"));
  // A writer from the shared days, holding the log open with delete sharing.
  winsec::Handle writer = Hold(
      "runtime.jsonl", winsec::kFileShareRead | winsec::kFileShareWrite | winsec::kFileShareDelete);

  ASSERT_TRUE(RestrictSystemLog(kLog, 0));
  EXPECT_EQ(*m().SddlOf(kDir), kRestrictedDir);
  EXPECT_EQ(Sddl("runtime.jsonl"), kRestrictedFile);
  EXPECT_EQ(Sddl("runtime.jsonl.1"), kRestrictedFile);
  EXPECT_EQ(Sddl("runtime.jsonl.lock"), kProtectedLock);
  EXPECT_EQ(Sddl(".wispen-log-access"), kRestrictedFile);
  EXPECT_EQ(*m().ContentsOf(At(".wispen-log-access")), "restricted\n");
  EXPECT_TRUE(RuntimeLogAccessRestricted(kLog));
  EXPECT_TRUE(Renamed());
  EXPECT_FALSE(Leftovers());
  // The old writer's handle now writes to the old file, not to the log.
  ASSERT_TRUE(m().WriteFile(writer, "late\n"));
  ASSERT_TRUE(m().CloseHandle(writer));
  EXPECT_EQ(*m().ContentsOf(kLog), "line 1\n");
  auto check = CheckRestrictedSystemLogACL(kLog);
  EXPECT_FALSE(check.err);
  EXPECT_TRUE(check.problems.empty()) << check.problems.front();

  m().ClearCalls();
  ASSERT_TRUE(RestrictSystemLog(kLog, 0));
  EXPECT_FALSE(Renamed());

  ASSERT_TRUE(ShareSystemLog(kLog));
  ExpectShared();
  EXPECT_EQ(Sddl("runtime.jsonl.1"), kSharedFile);
  EXPECT_EQ(*m().ContentsOf(kLog), "line 1\n");
}

TEST_F(WindowsSwitchTest, AFileHeldWithoutDeleteSharingFailsAndRollsBack) {
  ASSERT_TRUE(EnsureSystemLogWritable(kLog));
  winsec::Handle writer = Hold("runtime.jsonl", winsec::kFileShareRead | winsec::kFileShareWrite);
  auto s = RestrictSystemLog(kLog, 0);
  ASSERT_TRUE(m().CloseHandle(writer));
  ASSERT_FALSE(s);
  EXPECT_THAT(s.error().Message(), HasSubstr("replace " + std::string(kLog) + ": rename " + kDir +
                                             "/.runtime.jsonl.restrict-"));
  EXPECT_THAT(
      s.error().Message(),
      HasSubstr("; another process holds it open, so access granted while the log was shared "
                "could outlive the restriction -- close it and run again"));
  ExpectShared();
  EXPECT_FALSE(Leftovers());
}

TEST_F(WindowsSwitchTest, NoLockInTimeMeansNoCopy) {
  ASSERT_TRUE(EnsureSystemLogWritable(kLog));
  winsec::CreateOptions o;
  o.access = winsec::kGenericRead | winsec::kGenericWrite;
  o.share = winsec::kFileShareRead | winsec::kFileShareWrite | winsec::kFileShareDelete;
  auto holder = m().CreateFile(At("runtime.jsonl.lock"), o);
  ASSERT_TRUE(holder);
  ASSERT_TRUE(m().LockFileExclusiveImmediately(*holder));
  m().ClearCalls();
  auto s = RestrictSystemLog(kLog, 0);
  ASSERT_TRUE(m().CloseHandle(*holder));
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Message(), "lock the runtime log " + At("runtime.jsonl.lock") +
                                     ": the lock was not had within 100 ms");
  EXPECT_FALSE(Renamed());
  ExpectShared();
}

TEST_F(WindowsSwitchTest, OnlyATrustedMarkerRestricts) {
  ASSERT_TRUE(EnsureSystemLogWritable(kLog));
  std::string trusted =
      "O:S-1-5-32-544D:AI(A;ID;0x1f01ff;;;S-1-5-18)(A;ID;0x1200a9;;;" + kGroup + ")";
  struct Case {
    std::string name, content, sddl;
    bool hard_link;
    bool want;
  } cases[] = {
      {"trusted", "restricted\n", trusted, false, true},
      {"ordinary owner", "restricted\n", "O:S-1-5-21-9D:AI(A;ID;0x1f01ff;;;S-1-5-18)", false,
       false},
      {"users may write", "restricted\n", "O:S-1-5-18D:AI(A;;0x12019f;;;S-1-5-32-545)", false,
       false},
      {"inherit-only write is fine", "restricted\n",
       "O:S-1-5-18D:AI(A;OIIO;0x12019f;;;S-1-5-32-545)", false, true},
      {"null dacl", "restricted\n", "O:S-1-5-18D:NO_ACCESS_CONTROL", false, false},
      {"two links", "restricted\n", trusted, true, false},
      {"65 bytes", "restricted" + std::string(55, ' '), trusted, false, false},
      {"capitalised", "Restricted\n", trusted, false, false},
  };
  for (const auto& c : cases) {
    (void)m().DeleteFile(At(".wispen-log-access"));
    (void)m().DeleteFile("C:/second");
    ASSERT_TRUE(m().PutFile(At(".wispen-log-access"), c.content, c.sddl)) << c.name;
    if (c.hard_link) {
      ASSERT_TRUE(m().MakeHardLink("C:/second", At(".wispen-log-access")));
    }
    EXPECT_EQ(RuntimeLogAccessRestricted(kLog), c.want) << c.name;
  }
  // A per-user log is never restricted.
  ASSERT_TRUE(m().MakeDirectories("C:/Users/me/.wispen/endpoint/logs"));
  ASSERT_TRUE(
      m().PutFile("C:/Users/me/.wispen/endpoint/logs/.wispen-log-access", "restricted\n", trusted));
  EXPECT_FALSE(RuntimeLogAccessRestricted("C:/Users/me/.wispen/endpoint/logs/runtime.jsonl"));
}

TEST_F(WindowsSwitchTest, SharingRepairsAnInterruptedRestriction) {
  ASSERT_TRUE(EnsureSystemLogWritable(kLog));
  ASSERT_TRUE(runtimelog::sysacl::SecureRestrictedLogDir(kDir, kGroup, "runtime.jsonl"));
  EXPECT_EQ(Sddl("runtime.jsonl.lock"), kProtectedLock);
  ASSERT_TRUE(ShareSystemLog(kLog));
  ExpectShared();
}

TEST_F(WindowsSwitchTest, MissingGroupChangesNothing) {
  testutil::Override missing{readersGroupSID, []() -> Result<std::string> {
                               return errors::Errorf("the wispen-log group does not exist");
                             }};
  ASSERT_TRUE(EnsureSystemLogWritable(kLog));
  m().ClearCalls();
  auto s = RestrictSystemLog(kLog, 0);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Message(), "the log readers group: the wispen-log group does not exist");
  EXPECT_TRUE(m().Calls().empty());
}

TEST_F(WindowsSwitchTest, OlderSystemsFallBackToAnOrdinaryRename) {
  ASSERT_TRUE(EnsureSystemLogWritable(kLog));
  ASSERT_TRUE(m().PutFile(kLog, "x\n"));
  m().FailOn("SetFileRenameInfoEx", "", winsec::kErrorInvalidParameter, 100);
  ASSERT_TRUE(RestrictSystemLog(kLog, 0));
  EXPECT_EQ(Sddl("runtime.jsonl"), kRestrictedFile);
  EXPECT_EQ(*m().ContentsOf(kLog), "x\n");
  EXPECT_FALSE(Leftovers());
}

}  // namespace
}  // namespace wispen::endpoint::logswitch::windows
