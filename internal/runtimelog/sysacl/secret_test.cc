#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "internal/runtimelog/sysacl/sysacl.h"
#include "internal/runtimelog/sysacl/sysacl_detail.h"

namespace wispen::runtimelog::sysacl {
namespace {

using ::testing::ElementsAre;

constexpr char kBase[] = "C:/ProgramData/Wispen/Endpoint";
constexpr char kSecretGroup[] = "S-1-5-21-1-2-3-1010";
const std::string kSecretFileSDDL =
    "O:S-1-5-32-544D:PAI(A;;0x1f01ff;;;S-1-5-18)(A;;0x1f01ff;;;S-1-5-32-544)";

class SecretTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(m().MakeDirectories(kBase)); }
  winsec::Machine& m() { return machine_.machine(); }
  std::string At(std::string_view name) { return std::string(kBase) + "/" + std::string(name); }
  std::string Sddl(const std::string& path) {
    auto s = m().SddlOf(path);
    return s ? *s : "missing";
  }
  winsec::ScopedMachine machine_;
};

TEST_F(SecretTest, WriteSecretFileStepsOverLeftoverTemporaryNames) {
  std::string target = At("config.json");
  std::string tmp0 = At(fmt::format(".config.json.{}.0.tmp", ::getpid()));
  std::string tmp1 = At(fmt::format(".config.json.{}.1.tmp", ::getpid()));
  ASSERT_TRUE(m().PutFile(tmp0, "left"));
  ASSERT_TRUE(m().PutFile(tmp1, "over"));
  m().ClearCalls();
  ASSERT_TRUE(WriteSecretFile(target, "{\"secret\":1}"));
  EXPECT_EQ(*m().ContentsOf(target), "{\"secret\":1}");
  EXPECT_EQ(Sddl(target), kSecretFileSDDL);
  EXPECT_EQ(*m().ContentsOf(tmp0), "left");
  EXPECT_EQ(*m().ContentsOf(tmp1), "over");
  // The temporary file carried its descriptor from the first byte.
  auto calls = m().Calls();
  ASSERT_FALSE(calls.empty());
  EXPECT_EQ(calls.front(), "CreateFile " + At(fmt::format(".config.json.{}.2.tmp", ::getpid())) +
                               " " + kSecretFileSDDL);
  EXPECT_TRUE(IsSecretFile(target));
  EXPECT_EQ(m().OpenHandles(), 0u);
}

TEST_F(SecretTest, IsSecretFileWantsExactlyTheTwoProtectedEntries) {
  struct Case {
    std::string name, sddl;
    bool want;
  } cases[] = {
      {"written form", kSecretFileSDDL, true},
      {"any owner", "O:S-1-5-21-9D:PAI(A;;0x1f01ff;;;S-1-5-18)(A;;0x1f01ff;;;S-1-5-32-544)", true},
      {"other order", "O:S-1-5-32-544D:PAI(A;;0x1f01ff;;;S-1-5-32-544)(A;;0x1f01ff;;;S-1-5-18)",
       false},
      {"inheritance flags",
       "O:S-1-5-32-544D:PAI(A;ID;0x1f01ff;;;S-1-5-18)(A;ID;0x1f01ff;;;S-1-5-32-544)", false},
      {"not protected", "O:S-1-5-32-544D:AI(A;;0x1f01ff;;;S-1-5-18)(A;;0x1f01ff;;;S-1-5-32-544)",
       false},
      {"a reader too",
       "O:S-1-5-32-544D:PAI(A;;0x1f01ff;;;S-1-5-18)(A;;0x1f01ff;;;S-1-5-32-544)(A;;0x120089;;;"
       "S-1-5-32-545)",
       false},
      {"null dacl", "O:S-1-5-32-544D:NO_ACCESS_CONTROL", false},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(m().PutFile(At("f"), "x", c.sddl)) << c.name;
    ASSERT_TRUE(m().PutSecurity(At("f"), c.sddl)) << c.name;
    EXPECT_EQ(IsSecretFile(At("f")), c.want) << c.name;
  }
  EXPECT_FALSE(IsSecretFile(At("missing")));
}

TEST_F(SecretTest, ReadableSecretFilesAndReapplyingTheirDACL) {
  std::string key = At("metadata-key");
  ASSERT_TRUE(WriteReadableSecretFile(key, "k", "S-1-5-32-545"));
  EXPECT_EQ(Sddl(key),
            "O:S-1-5-32-544D:PAI(A;;0x1f01ff;;;S-1-5-18)(A;;0x1f01ff;;;S-1-5-32-544)(A;;0x120089;;;"
            "S-1-5-32-545)");
  ASSERT_TRUE(m().PutSecurity(key, "O:S-1-5-21-9D:AI(A;;0x1f01ff;;;S-1-1-0)"));
  ASSERT_TRUE(SetReadableSecretFileDACL(key, kSecretGroup));
  EXPECT_EQ(Sddl(key),
            std::string("O:S-1-5-21-9D:PAI(A;;0x1f01ff;;;S-1-5-18)(A;;0x1f01ff;;;S-1-5-32-"
                        "544)(A;;0x120089;;;") +
                kSecretGroup + ")");
  EXPECT_EQ(*m().ContentsOf(key), "k");

  ASSERT_TRUE(m().MakeDirectories(At("dir")));
  ASSERT_TRUE(m().MakeSymlink(At("link"), key, false));
  std::string dir_before = Sddl(At("dir")), link_before = Sddl(At("link"));
  for (std::string p : {At("dir"), At("link")}) {
    auto s = SetReadableSecretFileDACL(p, kSecretGroup);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().Message(), p + " is not a regular file");
  }
  EXPECT_EQ(Sddl(At("dir")), dir_before);
  EXPECT_EQ(Sddl(At("link")), link_before);
}

TEST_F(SecretTest, SecureSecretDirMakesEverythingBelowAdministratorsOnly) {
  std::string dir = At("secrets");
  ASSERT_TRUE(m().MakeDirectories(dir));
  ASSERT_TRUE(m().PutFile(dir + "/a", "1", "O:S-1-5-21-9D:AI(A;;0x1f01ff;;;S-1-1-0)"));
  ASSERT_TRUE(m().MakeDirectories(dir + "/sub"));
  ASSERT_TRUE(m().PutFile(dir + "/sub/b", "2"));
  ASSERT_TRUE(m().PutFile("C:/other", "o"));
  ASSERT_TRUE(m().MakeHardLink(dir + "/hard", "C:/other"));
  ASSERT_TRUE(m().MakeSymlink(dir + "/sym", "C:/other", false));
  std::string hard_before = Sddl(dir + "/hard");

  ASSERT_TRUE(SecureSecretDir(dir));
  EXPECT_EQ(Sddl(dir),
            "O:S-1-5-32-544D:PAI(A;OICI;0x1f01ff;;;S-1-5-18)(A;OICI;0x1f01ff;;;S-1-5-32-544)");
  const std::string file =
      "O:S-1-5-32-544D:AI(A;ID;0x1f01ff;;;S-1-5-18)(A;ID;0x1f01ff;;;S-1-5-32-544)";
  EXPECT_EQ(Sddl(dir + "/a"), file);
  EXPECT_EQ(Sddl(dir + "/sub/b"), file);
  EXPECT_EQ(Sddl(dir + "/sub"),
            "O:S-1-5-32-544D:AI(A;OICIID;0x1f01ff;;;S-1-5-18)(A;OICIID;0x1f01ff;;;S-1-5-32-544)");
  EXPECT_EQ(Sddl(dir + "/hard"), hard_before);
  EXPECT_FALSE(m().Exists(dir + "/sym"));
}

TEST_F(SecretTest, PerUserSecretsAreTheUsersAndSystemsOnly) {
  std::string user = m().CurrentUserSid();
  std::string dir = "C:/Users/me/.wispen";
  ASSERT_TRUE(m().MakeDirectories(dir));
  ASSERT_TRUE(WriteUserSecretFile(dir + "/share-keys.json", "{}"));
  EXPECT_EQ(Sddl(dir + "/share-keys.json"),
            "O:" + user + "D:PAI(A;;0x1f01ff;;;" + user + ")(A;;0x1f01ff;;;S-1-5-18)");

  ASSERT_TRUE(m().PutFile(dir + "/plain", "p"));
  ASSERT_TRUE(m().PutFile("C:/shared", "s"));
  ASSERT_TRUE(m().MakeHardLink(dir + "/hard", "C:/shared"));
  ASSERT_TRUE(m().MakeSymlink(dir + "/sym", "C:/shared", false));
  std::string hard_before = Sddl(dir + "/hard");
  ASSERT_TRUE(SecureUserSecretDir(dir));
  EXPECT_EQ(Sddl(dir),
            "O:" + user + "D:PAI(A;OICI;0x1f01ff;;;" + user + ")(A;OICI;0x1f01ff;;;S-1-5-18)");
  EXPECT_EQ(Sddl(dir + "/plain"),
            "O:" + user + "D:AI(A;ID;0x1f01ff;;;" + user + ")(A;ID;0x1f01ff;;;S-1-5-18)");
  EXPECT_EQ(Sddl(dir + "/hard"), hard_before);
  EXPECT_FALSE(m().Exists(dir + "/sym"));
  // It ran on the calling thread, without impersonation.
  for (const auto& call : m().Calls()) EXPECT_NE(call, "ImpersonateSelf");
}

// ---- Restricted log directory ----

class RestrictedTest : public SecretTest {
 protected:
  std::string Dir() { return At("logs"); }
  std::string Log(std::string_view name) { return Dir() + "/" + std::string(name); }
};

TEST_F(RestrictedTest, SecureRestrictedLogDirAndInspection) {
  ASSERT_TRUE(SecureLogDir(Dir(), "runtime.jsonl"));
  ASSERT_TRUE(m().PutFile(Log("runtime.jsonl"), "a"));
  ASSERT_TRUE(m().PutFile(Log("runtime.jsonl.lock"), ""));
  ASSERT_TRUE(m().PutFile(Log("runtime.jsonl.1"), "older"));
  ASSERT_TRUE(m().PutFile("C:/archive-copy", "old"));
  ASSERT_TRUE(m().PutFile("C:/keep", "k"));
  ASSERT_TRUE(m().MakeHardLink(Log("runtime.jsonl.3"), "C:/archive-copy"));
  ASSERT_TRUE(m().MakeHardLink(Log("other.txt"), "C:/keep"));
  ASSERT_TRUE(m().MakeDirectories(Log("sub")));
  std::string other_before = Sddl(Log("other.txt"));
  EXPECT_FALSE(LooksRestricted(Dir(), kSecretGroup));

  ASSERT_TRUE(SecureRestrictedLogDir(Dir(), kSecretGroup, "runtime.jsonl"));
  std::string g = kSecretGroup;
  EXPECT_EQ(Sddl(Dir()),
            "O:S-1-5-32-544D:PAI(A;OICI;0x1f01ff;;;S-1-5-18)(A;OICI;0x1f01ff;;;S-1-5-32-"
            "544)(A;OICI;0x1200a9;;;" +
                g + ")");
  const std::string file =
      "O:S-1-5-32-544D:AI(A;ID;0x1f01ff;;;S-1-5-18)(A;ID;0x1f01ff;;;S-1-5-32-544)"
      "(A;ID;0x1200a9;;;" +
      g + ")";
  EXPECT_EQ(Sddl(Log("runtime.jsonl")), file);
  EXPECT_EQ(Sddl(Log("runtime.jsonl.lock")), kSecretFileSDDL);
  EXPECT_EQ(Sddl(Log("sub")),
            "O:S-1-5-32-544D:AI(A;OICIID;0x1f01ff;;;S-1-5-18)(A;OICIID;0x1f01ff;;;"
            "S-1-5-32-544)(A;OICIID;0x1200a9;;;" +
                g + ")");
  EXPECT_EQ(Sddl(Log("runtime.jsonl.1")), file);
  // A hard-linked archive goes by this name only; its other name keeps it.
  EXPECT_FALSE(m().Exists(Log("runtime.jsonl.3")));
  EXPECT_EQ(*m().ContentsOf("C:/archive-copy"), "old");
  EXPECT_EQ(Sddl(Log("other.txt")), other_before);
  EXPECT_TRUE(LooksRestricted(Dir(), kSecretGroup));
  EXPECT_FALSE(LooksRestricted(Dir(), ""));

  auto inspected = InspectRestrictedLogDir(Dir(), "runtime.jsonl", kSecretGroup);
  EXPECT_FALSE(inspected.err);
  // The hard-linked stranger keeps its shared-era grants and is reported.
  EXPECT_THAT(
      inspected.problems,
      ElementsAre(Log("other.txt") + ": owned by " + m().CurrentUserSid() +
                      ", not SYSTEM or Administrators",
                  Log("other.txt") + ": grants S-1-5-32-545 access (0x1200a9) to a log only "
                                     "SYSTEM, Administrators and the readers group may reach"));

  // An account that may not read the lock file sees nothing about it.
  ASSERT_TRUE(
      m().PutSecurity(Log("runtime.jsonl.lock"), "O:S-1-5-21-9D:PAI(A;;0x1200a9;;;" + g + ")"));
  m().FailOn("CreateFile", Log("runtime.jsonl.lock"), winsec::kErrorAccessDenied);
  ASSERT_TRUE(m().DeleteFile(Log("other.txt")));
  inspected = InspectRestrictedLogDir(Dir(), "runtime.jsonl", kSecretGroup);
  EXPECT_FALSE(inspected.err);
  EXPECT_THAT(inspected.problems, ElementsAre());
  // Readable, the same lock file shows both faults.
  inspected = InspectRestrictedLogDir(Dir(), "runtime.jsonl", kSecretGroup);
  EXPECT_EQ(inspected.problems.size(), 2u);
}

TEST_F(RestrictedTest, NewFilesAndTheWayBackToShared) {
  ASSERT_TRUE(SecureRestrictedLogDir(Dir(), kSecretGroup, "runtime.jsonl"));
  auto lock = CreateRestrictedFile(Log("runtime.jsonl.lock"), true);
  ASSERT_TRUE(lock);
  ASSERT_TRUE(lock->Close());
  auto log = CreateRestrictedFile(Log("runtime.jsonl"), false);
  ASSERT_TRUE(log);
  ASSERT_TRUE(log->Close());
  auto again = CreateRestrictedFile(Log("runtime.jsonl"), false);
  ASSERT_FALSE(again);
  EXPECT_EQ(winsec::CodeOf(again.error()), winsec::kErrorFileExists);
  EXPECT_EQ(Sddl(Log("runtime.jsonl.lock")), kSecretFileSDDL);
  std::string g = kSecretGroup;
  EXPECT_EQ(Sddl(Log("runtime.jsonl")),
            "O:S-1-5-32-544D:AI(A;ID;0x1f01ff;;;S-1-5-18)(A;ID;0x1f01ff;;;"
            "S-1-5-32-544)(A;ID;0x1200a9;;;" +
                g + ")");

  ASSERT_TRUE(m().PutFile(Log(".wispen-log-access"), "restricted\n", "O:S-1-5-21-9D:AI"));
  ASSERT_TRUE(ResetRestrictedFile(Log(".wispen-log-access"), kSecretGroup));
  EXPECT_EQ(Sddl(Log(".wispen-log-access")), Sddl(Log("runtime.jsonl")));
  ASSERT_TRUE(m().MakeDirectories(Log("d")));
  auto s = ResetRestrictedFile(Log("d"), kSecretGroup);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Message(), Log("d") + " is not a plain file");

  ASSERT_TRUE(ResetLogDirToShared(Dir()));
  const std::string shared_file =
      "O:S-1-5-32-544D:AI(A;ID;0x1f01ff;;;S-1-5-18)(A;ID;0x1f01ff;;;S-1-5-32-544)(A;ID;0x1200a9;;;"
      "S-1-5-32-545)(A;ID;0x12019f;;;S-1-5-4)";
  EXPECT_EQ(Sddl(Log("runtime.jsonl.lock")), shared_file);
  EXPECT_EQ(Sddl(Log("runtime.jsonl")), shared_file);
}

}  // namespace
}  // namespace wispen::runtimelog::sysacl
