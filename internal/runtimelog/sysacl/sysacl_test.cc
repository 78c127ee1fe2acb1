#include "internal/runtimelog/sysacl/sysacl.h"

#include <gtest/gtest.h>

namespace wispen::runtimelog::sysacl {
namespace {

constexpr std::string_view kAdmins = "S-1-5-32-544";
constexpr std::string_view kDaclGroup = "S-1-5-21-1-2-3-1010";

TEST(SDDL, RendersTheFixedDescriptors) {
  std::string g(kDaclGroup);
  struct Case {
    std::string name, got, want;
  } cases[] = {
      {"tree root", SDDL(kAdmins, true, TreeDACL()),
       "O:S-1-5-32-544D:PAI(A;OICI;0x1f01ff;;;S-1-5-18)(A;OICI;0x1f01ff;;;S-1-5-32-544)(A;OICI;"
       "0x1200a9;;;S-1-5-32-545)"},
      {"log dir", SDDL(kAdmins, true, LogDirDACL()),
       "O:S-1-5-32-544D:PAI(A;OICI;0x1f01ff;;;S-1-5-18)(A;OICI;0x1f01ff;;;S-1-5-32-544)(A;OICI;"
       "0x1200a9;;;S-1-5-32-545)(A;OINPIO;0x12019f;;;S-1-5-4)"},
      {"family file", SDDL(kAdmins, false, InheritedDACL(LogDirDACL(), false)),
       "O:S-1-5-32-544D:AI(A;ID;0x1f01ff;;;S-1-5-18)(A;ID;0x1f01ff;;;S-1-5-32-544)(A;ID;0x1200a9;;;"
       "S-1-5-32-545)(A;ID;0x12019f;;;S-1-5-4)"},
      {"tree dir", SDDL(kAdmins, false, InheritedDACL(TreeDACL(), true)),
       "O:S-1-5-32-544D:AI(A;OICIID;0x1f01ff;;;S-1-5-18)(A;OICIID;0x1f01ff;;;S-1-5-32-544)(A;"
       "OICIID;0x1200a9;;;S-1-5-32-545)"},
      {"tree file", SDDL(kAdmins, false, InheritedDACL(TreeDACL(), false)),
       "O:S-1-5-32-544D:AI(A;ID;0x1f01ff;;;S-1-5-18)(A;ID;0x1f01ff;;;S-1-5-32-544)(A;ID;0x1200a9;;;"
       "S-1-5-32-545)"},
      {"secret dir", SDDL(kAdmins, true, SecretDirDACL()),
       "O:S-1-5-32-544D:PAI(A;OICI;0x1f01ff;;;S-1-5-18)(A;OICI;0x1f01ff;;;S-1-5-32-544)"},
      {"restricted dir", SDDL(kAdmins, true, RestrictedLogDirDACL(g)),
       "O:S-1-5-32-544D:PAI(A;OICI;0x1f01ff;;;S-1-5-18)(A;OICI;0x1f01ff;;;S-1-5-32-544)(A;OICI;"
       "0x1200a9;;;" +
           g + ")"},
      {"restricted subdir", SDDL(kAdmins, false, InheritedDACL(RestrictedLogDirDACL(g), true)),
       "O:S-1-5-32-544D:AI(A;OICIID;0x1f01ff;;;S-1-5-18)(A;OICIID;0x1f01ff;;;S-1-5-32-544)(A;"
       "OICIID;0x1200a9;;;" +
           g + ")"},
      {"no owner", SDDL("", false, {}), "O:D:AI"},
      {"deny and other types", SDDL("S-1-5-18", false, {{1, kOI, 4, "S-1-1-0"}, {5, 0, 1, ""}}),
       "O:S-1-5-18D:AI(D;OI;0x4;;;S-1-1-0)(A;;0x1;;;)"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want) << c.name;
  EXPECT_EQ(RestrictedLogDirDACL("").size(), 2u);
}

TEST(InheritedDACL, FollowsThePropagationRules) {
  std::vector<ACE> parent = {
      {0, kOI | kCI, 1, "A"}, {0, kOI | kCI | kNP, 2, "B"}, {0, kOI, 3, "C"},
      {0, kOI | kNP, 4, "D"}, {0, kCI | kIO, 5, "E"},       {0, 0, 6, "F"},
      {1, kOI | kIO, 7, "G"},
  };
  std::vector<ACE> dir = {{0, kOI | kCI | kID, 1, "A"},
                          {0, kID, 2, "B"},
                          {0, kOI | kIO | kID, 3, "C"},
                          {0, kCI | kID, 5, "E"},
                          {1, kOI | kIO | kID, 7, "G"}};
  std::vector<ACE> file = {
      {0, kID, 1, "A"}, {0, kID, 2, "B"}, {0, kID, 3, "C"}, {0, kID, 4, "D"}, {1, kID, 7, "G"}};
  EXPECT_EQ(InheritedDACL(parent, true), dir);
  EXPECT_EQ(InheritedDACL(parent, false), file);
  // The log directory passes its INTERACTIVE entry to no subdirectory.
  auto sub = InheritedDACL(LogDirDACL(), true);
  EXPECT_EQ(sub, InheritedDACL(TreeDACL(), true));
}

objectSecurity Obj(std::string owner, std::vector<ACE> aces, bool no_dacl = false) {
  return objectSecurity{std::move(owner), no_dacl, false, std::move(aces)};
}

TEST(Problems, ListsWhatOrdinaryAccountsMustNotHold) {
  const std::string admins(kAdmins);
  struct Case {
    std::string name;
    objectSecurity obj;
    ObjectKind kind;
    std::vector<std::string> want;
  } cases[] = {
      {"log dir spec", Obj(admins, LogDirDACL()), KindLogDir, {}},
      {"family file", Obj(admins, InheritedDACL(LogDirDACL(), false)), KindLogFile, {}},
      {"tree root", Obj("S-1-5-18", TreeDACL()), KindTreeDir, {}},
      {"interactive rw on a tree file",
       Obj(admins, {{0, 0, 0x12019F, "S-1-5-4"}}),
       KindTreeFile,
       {"grants S-1-5-4 rights 0x116 it must not hold"}},
      {"null dacl, wrong owner",
       Obj("S-1-5-21-9", {}, true),
       KindLogFile,
       {"owned by S-1-5-21-9, not SYSTEM or Administrators",
        "has no DACL, which grants everyone full control"}},
      {"privileged, creator and deny entries never count",
       Obj("S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464",
           {{0, kOI | kCI, 0xFFFFFFFF, "S-1-5-18"},
            {0, kOI | kCI, 0xFFFFFFFF, "S-1-5-32-544"},
            {0, kOI | kCI, 0xFFFFFFFF,
             "S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464"},
            {0, kOI | kCI | kIO, 0xFFFFFFFF, "S-1-3-0"},
            {0, kOI | kCI | kIO, 0xFFFFFFFF, "S-1-3-1"},
            {1, kOI | kCI, 0xFFFFFFFF, "S-1-1-0"}}),
       KindTreeDir,
       {}},
      {"passes write to new files and subdirectories",
       Obj(admins, {{0, kOI | kCI | kIO, 0x12019F, "S-1-5-11"}}),
       KindTreeDir,
       {"passes S-1-5-11 rights 0x116 to new files",
        "passes S-1-5-11 rights 0x116 to new subdirectories"}},
      {"log dir may pass write to files but not control",
       Obj(admins, {{0, kOI | kIO, 0x12019F, "S-1-5-4"}, {0, kOI | kIO, 0x10000, "S-1-1-0"}}),
       KindLogDir,
       {"passes S-1-1-0 rights 0x10000 to new files"}},
      {"log file: write allowed, delete not",
       Obj(admins, {{0, 0, 0x12019F, "S-1-5-4"}, {0, 0, 0x130197, "S-1-5-32-545"}}),
       KindLogFile,
       {"grants S-1-5-32-545 rights 0x10000 it must not hold"}},
      {"empty owner", Obj("", {}), KindTreeFile, {"owned by , not SYSTEM or Administrators"}},
  };
  for (const auto& c : cases) EXPECT_EQ(Problems(c.obj, c.kind), c.want) << c.name;
}

TEST(CanAppend, JudgesOrdinaryPrincipals) {
  struct Case {
    std::string name;
    std::vector<ACE> aces;
    bool no_dacl, new_files, want;
  } cases[] = {
      {"null dacl", {}, true, false, true},
      {"log dir for new files", LogDirDACL(), false, true, true},
      {"log dir itself", LogDirDACL(), false, false, false},
      {"family file", InheritedDACL(LogDirDACL(), false), false, false, true},
      {"allow then deny append",
       {{0, 0, 0x12019F, "S-1-5-32-545"}, {1, 0, 0x4, "S-1-1-0"}},
       false,
       false,
       false},
      {"write without append", {{0, 0, 0x2, "S-1-1-0"}}, false, false, false},
      {"generic write", {{0, 0, 0x40000000, "S-1-5-11"}}, false, false, true},
      {"generic all", {{0, 0, 0x10000000, "S-1-5-4"}}, false, false, true},
      {"other principals do not count", {{0, 0, 0x1F01FF, "S-1-5-21-5"}}, false, false, false},
      {"deny that does not reach new files",
       {{0, kOI, 0x6, "S-1-1-0"}, {1, 0, 0x6, "S-1-1-0"}},
       false,
       true,
       true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(CanAppend(c.aces, c.no_dacl, c.new_files), c.want) << c.name;
}

TEST(IsLogFamily, MatchesTheLogLockAndArchives) {
  struct Case {
    std::string name;
    bool want;
  } cases[] = {
      {"runtime.jsonl", true},
      {"RUNTIME.JSONL.12", true},
      {"runtime.jsonl.LOCK", true},
      {"runtime.jsonl.1", true},
      {"runtime.jsonl.-3", true},
      {"runtime.jsonl.+7", true},
      {"runtime.jsonl.", false},
      {"runtime.jsonl.abc", false},
      {"runtime.jsonl.12a", false},
      {"runtime.jsonl.-", false},
      {"runtime.jsonl.lock2", false},
      {"runtime.json", false},
      {"xruntime.jsonl", false},
      {".wispen-log-access", false},
      {"runtime.jsonl.99999999999999999999999", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsLogFamily(c.name, "runtime.jsonl"), c.want) << c.name;
}

TEST(RestrictedProblems, AllowsTheGroupToReadOnly) {
  const std::string admins(kAdmins), g(kDaclGroup);
  auto file = InheritedDACL(RestrictedLogDirDACL(g), false);
  struct Case {
    std::string name;
    objectSecurity obj;
    bool strict;
    std::vector<std::string> want;
  } cases[] = {
      {"dir", Obj(admins, RestrictedLogDirDACL(g)), false, {}},
      {"log", Obj(admins, file), false, {}},
      {"group with read and write",
       Obj(admins, {{0, kID, 0x12019F, g}}),
       false,
       {"grants the log readers group " + g + " rights 0x116 beyond reading"}},
      {"group sid in other case",
       Obj(admins, {{0, kID, 0x1200A9, "s-1-5-21-1-2-3-1010"}}),
       false,
       {}},
      {"group on the lock file",
       Obj(admins, {{0, 0, 0x1200A9, g}}),
       true,
       {"grants " + g +
        " access (0x1200a9) to a log only SYSTEM, Administrators and the readers "
        "group may reach"}},
      {"interactive left over, inherit-only too",
       Obj(admins, {{0, kOI | kNP | kIO, 0x12019F, "S-1-5-4"}}),
       false,
       {"grants S-1-5-4 access (0x12019f) to a log only SYSTEM, Administrators and the readers "
        "group may reach"}},
      {"zero mask", Obj(admins, {{0, 0, 0, "S-1-1-0"}}), false, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(RestrictedProblems(c.obj, g, c.strict), c.want) << c.name;
  EXPECT_EQ(RestrictedProblems(Obj(admins, {{0, 0, 0x1200A9, g}}), "", false).size(), 1u);
}

TEST(ObjectFromSDDL, ReadsNullAndMissingDACLs) {
  auto obj = ObjectFromSDDL("O:S-1-5-32-544D:NO_ACCESS_CONTROL");
  ASSERT_TRUE(obj);
  EXPECT_TRUE(obj->noDACL);
  obj = ObjectFromSDDL("O:S-1-5-18D:PAI(A;OICI;0x1f01ff;;;S-1-5-18)");
  ASSERT_TRUE(obj);
  EXPECT_TRUE(obj->isProtected);
  EXPECT_EQ(obj->aces, (std::vector<ACE>{{0, kOI | kCI, 0x1F01FF, "S-1-5-18"}}));
  auto missing = ObjectFromSDDL("O:S-1-5-18");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(), "read the DACL: GetSecurityInfo: Element not found.");
}

}  // namespace
}  // namespace wispen::runtimelog::sysacl
