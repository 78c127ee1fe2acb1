#include "lib/sys/winsecurity/winsecurity.h"

#include <gtest/gtest.h>

namespace wispen::sys::winsecurity {
namespace {

TEST(Sddl, ParsesAndRendersTheFormsInUse) {
  struct Case {
    std::string in;
    std::string want;  // empty: same as in
  } cases[] = {
      {"O:S-1-5-32-544D:PAI(A;OICI;0x1f01ff;;;S-1-5-18)(A;OINPIO;0x12019f;;;S-1-5-4)", ""},
      {"O:BAD:AI(A;ID;0x1f01ff;;;SY)(D;;4;;;WD)",
       "O:S-1-5-32-544D:AI(A;ID;0x1f01ff;;;S-1-5-18)(D;;0x4;;;S-1-1-0)"},
      {"D:PAI(A;;0x1f01ff;;;S-1-5-21-1-2-3-1001)", ""},
      {"O:S-1-5-32-544D:NO_ACCESS_CONTROL", ""},
      {"O:S-1-5-32-544", ""},
  };
  for (const auto& c : cases) {
    auto sd = ParseSddl(c.in);
    ASSERT_TRUE(sd) << c.in << ": " << sd.error().Message();
    EXPECT_EQ(FormatSddl(*sd), c.want.empty() ? c.in : c.want);
  }
  for (std::string bad : {"O:D:", "D:(A;;zz;;;S-1-5-18)", "D:(X;;1;;;S-1-5-18)", "D:(A;QQ;1;;;SY)",
                          "D:(A;;1;;;S-1-x)", "D:(A;;1;;;SY", "S:(A;;1;;;SY)"}) {
    auto sd = ParseSddl(bad);
    ASSERT_FALSE(sd) << bad;
    EXPECT_EQ(
        CodeOf(sd.error()) == kErrorInvalidParameter || CodeOf(sd.error()) == kErrorInvalidSid,
        true);
  }
}

TEST(Machine, NewChildrenInheritAndLinksOpenAsThemselves) {
  Machine m;
  ASSERT_TRUE(m.MakeDirectories("C:/data"));
  ASSERT_TRUE(m.PutSecurity(
      "C:/data", "O:S-1-5-32-544D:PAI(A;OICI;0x1f01ff;;;S-1-5-18)(A;OINPIO;0x12019f;;;S-1-5-4)"));
  ASSERT_TRUE(m.PutFile("C:/data/a.txt", "x"));
  EXPECT_EQ(*m.SddlOf("c:/DATA/A.TXT"),
            "O:" + m.CurrentUserSid() + "D:AI(A;ID;0x1f01ff;;;S-1-5-18)(A;ID;0x12019f;;;S-1-5-4)");
  ASSERT_TRUE(m.CreateDirectory("C:/data/sub"));
  EXPECT_EQ(*m.SddlOf("C:/data/sub"),
            "O:" + m.CurrentUserSid() + "D:AI(A;OICIID;0x1f01ff;;;S-1-5-18)");

  ASSERT_TRUE(m.MakeSymlink("C:/data/link", "C:/data/a.txt", false));
  CreateOptions o;
  o.access = kReadControl;
  o.share = kFileShareRead | kFileShareWrite | kFileShareDelete;
  o.open_reparse_point = true;
  auto h = m.CreateFile("C:/data/link", o);
  ASSERT_TRUE(h);
  EXPECT_EQ(m.GetFileInformationByHandle(*h)->attributes & kFileAttributeReparsePoint,
            kFileAttributeReparsePoint);
  ASSERT_TRUE(m.CloseHandle(*h));
  ASSERT_TRUE(m.DeleteFile("C:/data/link"));
  EXPECT_TRUE(m.Exists("C:/data/a.txt"));

  ASSERT_TRUE(m.MakeHardLink("C:/data/b.txt", "C:/data/a.txt"));
  h = m.CreateFile("C:/data/b.txt", o);
  ASSERT_TRUE(h);
  EXPECT_EQ(m.GetFileInformationByHandle(*h)->links, 2u);
  ASSERT_TRUE(m.CloseHandle(*h));
}

TEST(Machine, RenameOverAHeldFileNeedsDeleteSharing) {
  Machine m;
  ASSERT_TRUE(m.MakeDirectories("C:/d"));
  ASSERT_TRUE(m.PutFile("C:/d/log", "old"));
  ASSERT_TRUE(m.PutFile("C:/d/copy", "new"));
  CreateOptions hold;
  hold.access = kFileAppendData;
  hold.share = kFileShareRead | kFileShareWrite;  // no delete sharing
  auto held = m.CreateFile("C:/d/log", hold);
  ASSERT_TRUE(held);
  CreateOptions src;
  src.access = kDelete | kSynchronize;
  src.share = kFileShareRead | kFileShareWrite | kFileShareDelete;
  auto h = m.CreateFile("C:/d/copy", src);
  ASSERT_TRUE(h);
  uint32_t flags = kFileRenameFlagReplaceIfExists | kFileRenameFlagPosixSemantics;
  auto s = m.SetFileRenameInfoEx(*h, "C:/d/log", flags);
  ASSERT_FALSE(s);
  EXPECT_EQ(CodeOf(s.error()), kErrorSharingViolation);
  ASSERT_TRUE(m.CloseHandle(*held));
  ASSERT_TRUE(m.SetFileRenameInfoEx(*h, "C:/d/log", flags));
  ASSERT_TRUE(m.CloseHandle(*h));
  EXPECT_EQ(*m.ContentsOf("C:/d/log"), "new");
  EXPECT_FALSE(m.Exists("C:/d/copy"));
}

}  // namespace
}  // namespace wispen::sys::winsecurity
