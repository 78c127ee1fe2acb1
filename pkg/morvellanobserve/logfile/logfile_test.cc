#include "pkg/morvellanobserve/logfile/logfile.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "lib/testutil/testutil.h"
#include "pkg/morvellanobserve/logfile/logaccess.h"

namespace wispen::morvellanobserve {
namespace {

uint32_t ModeOf(const fs::path& p) {
  struct stat st;
  if (::lstat(p.c_str(), &st) != 0) return 0xFFFFFFFF;
  return st.st_mode & 07777;
}

class LogFileTest : public testutil::TempHomeTest {
 protected:
  // A log outside the home directory: shared unless a marker says otherwise.
  fs::path SharedLog() { return ProgramData() / "Wispen" / "Endpoint" / "logs" / "runtime.jsonl"; }
  fs::path PrivateLog() { return UserBaseDir() / "logs" / "runtime.jsonl"; }
  void Write(const fs::path& p, const std::string& bytes) { testutil::WriteFileOrDie(p, bytes); }
};

TEST(PathWithin, Cases) {
  struct Case {
    const char* path;
    const char* dir;
    bool want;
  } cases[] = {
      {"/home/a/x", "/home/a", true},      {"/home/a", "/home/a", false},
      {"/home/a/", "/home/a", false},      {"/home/ab/x", "/home/a", false},
      {"/HOME/A/logs/x", "/home/a", true}, {"/home/a/../b/x", "/home/a", false},
      {"relative/x", "/home/a", false},    {"/home/a/./x/../y", "/home/a", true},
  };
  for (const auto& c : cases) EXPECT_EQ(PathWithin(c.path, c.dir), c.want) << c.path;
}

// Absolute paths are judged on their texts; the answer is the one the path
// library's lexical forms give, on dots, doubled and trailing separators,
// climbs past the root, case and the root itself.
TEST(PathWithin, AbsoluteTextsAgreeWithLexicalPaths) {
  auto lexical = [](const fs::path& path, const fs::path& dir) {
    auto clean = [](const fs::path& x) {
      std::string s = x.lexically_normal().string();
      while (s.size() > 1 && s.back() == '/') s.pop_back();
      for (char& c : s) c = c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
      return fs::path(s);
    };
    const fs::path rel = clean(path).lexically_relative(clean(dir));
    const std::string r = rel.string();
    return !rel.empty() && r != "." && r != ".." && !r.starts_with("../") && !rel.is_absolute();
  };
  const char* texts[] = {"/",          "//",          "/home",       "/home/",     "/home//a",
                         "/home/a",    "/home/a/",    "/home/a/.",   "/home/a/..", "/home/a/b",
                         "/home/ab",   "/HOME/A/b",   "/home/./a/b", "/../home/a", "/home/a/../../..",
                         "/home/a/b/../c", "/home/a/.b", "/home/a/..b", "/x/../home/a/b/", "/.."};
  for (const char* path : texts) {
    for (const char* dir : texts) {
      EXPECT_EQ(PathWithin(path, dir), lexical(path, dir)) << path << " in " << dir;
    }
  }
}

TEST_F(LogFileTest, PrivacyFollowsTheHomeDirectory) {
  EXPECT_TRUE(RuntimeLogIsPrivate(PrivateLog()));
  EXPECT_FALSE(RuntimeLogIsPrivate(Home()));
  EXPECT_FALSE(RuntimeLogIsPrivate(SharedLog()));
  EXPECT_FALSE(RuntimeLogIsPrivate(""));
  std::string upper = Home().string();
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_TRUE(RuntimeLogIsPrivate(fs::path(upper) / "logs" / "runtime.jsonl"));
  // A link from outside into the home still counts as private.
  fs::create_directories(UserBaseDir() / "logs");
  fs::create_symlink(UserBaseDir() / "logs", TempDir() / "via-link");
  EXPECT_TRUE(RuntimeLogIsPrivate(TempDir() / "via-link" / "runtime.jsonl"));
  SetEnv("HOME", "/");
  EXPECT_FALSE(RuntimeLogIsPrivate("/x/runtime.jsonl"));
}

TEST_F(LogFileTest, ModesByKindOnCreateAndOnExistingFiles) {
  fs::create_directories(PrivateLog().parent_path());
  fs::create_directories(SharedLog().parent_path());
  // A umask that would clear the group and other bits must not matter.
  mode_t saved_umask = ::umask(077);
  struct Case {
    fs::path log;
    fs::path file;
    bool existing;
    uint32_t before, want;
  } cases[] = {
      {PrivateLog(), PrivateLog(), false, 0, 0600},
      {PrivateLog(), PrivateLog(), true, 0644, 0600},
      {PrivateLog(), PrivateLog(), true, 0400, 0400},  // only ever narrowed
      {SharedLog(), SharedLog(), false, 0, 0666},
      {SharedLog(), SharedLog(), true, 0644, 0666},
      {SharedLog(), fs::path(SharedLog().string() + ".lock"), false, 0, 0666},
  };
  for (const auto& c : cases) {
    fs::remove(c.file);
    if (c.existing) {
      Write(c.file, "x\n");
      fs::permissions(c.file, static_cast<fs::perms>(c.before));
    }
    auto f = OpenRuntimeLogFile(c.file, c.log, O_WRONLY | O_APPEND | O_CREAT);
    ASSERT_TRUE(f) << f.error().Message();
    EXPECT_EQ(ModeOf(c.file), c.want) << c.file << " existing=" << c.existing;
  }
  ::umask(saved_umask);
  EXPECT_EQ(RuntimeLogModes(PrivateLog()).dir_mode, 0700u);
  EXPECT_TRUE(RuntimeLogModes(PrivateLog()).is_private);
  EXPECT_EQ(RuntimeLogModes(SharedLog()).dir_mode, 0755u);
}

// An existing private file: its group bits stay only while an ACL names
// readers, and a file without group bits is not asked for its ACL at all.
TEST_F(LogFileTest, ExistingPrivateFileAsksForItsACLOnlyWithGroupBits) {
  fs::create_directories(PrivateLog().parent_path());
  struct Case {
    uint32_t before;
    bool acl;
    uint32_t want;
    bool asked;
  } cases[] = {
      {0600, true, 0600, false}, {0400, true, 0400, false}, {0600, false, 0600, false},
      {0640, true, 0640, true},  {0640, false, 0600, true}, {0664, true, 0660, true},
  };
  for (const Case& c : cases) {
    int asks = 0;
    testutil::Override acl{HasReaderACL, [&](const fs::path&) {
                             ++asks;
                             return c.acl;
                           }};
    fs::remove(PrivateLog());
    Write(PrivateLog(), "x\n");
    fs::permissions(PrivateLog(), static_cast<fs::perms>(c.before));
    auto f = OpenRuntimeLogFile(PrivateLog(), PrivateLog(), O_WRONLY | O_APPEND | O_CREAT);
    ASSERT_TRUE(f) << f.error().Message();
    EXPECT_EQ(ModeOf(PrivateLog()), c.want) << std::oct << c.before << " acl=" << c.acl;
    EXPECT_EQ(asks > 0, c.asked) << std::oct << c.before << " acl=" << c.acl;
  }
}

TEST_F(LogFileTest, RestrictedLogModes) {
  testutil::Override restricted{RuntimeLogAccessRestricted, [](const fs::path&) { return true; }};
  fs::create_directories(SharedLog().parent_path());
  fs::path lock(SharedLog().string() + ".lock");
  auto f = OpenRuntimeLogFile(SharedLog(), SharedLog(), O_WRONLY | O_APPEND | O_CREAT);
  ASSERT_TRUE(f);
  auto l = OpenRuntimeLogFile(lock, SharedLog(), O_RDWR | O_CREAT);
  ASSERT_TRUE(l);
  EXPECT_EQ(ModeOf(SharedLog()), 0640u);
  EXPECT_EQ(ModeOf(lock), 0600u);
  EXPECT_EQ(RuntimeLogModes(SharedLog()).dir_mode, 02750u);
}

TEST_F(LogFileTest, RefusesWhatIsNotARegularFile) {
  fs::create_directories(SharedLog().parent_path());
  ASSERT_EQ(::mkfifo(SharedLog().c_str(), 0666), 0);
  auto f = OpenRuntimeLogFile(SharedLog(), SharedLog(), O_WRONLY | O_APPEND | O_CREAT);
  ASSERT_FALSE(f);
  EXPECT_EQ(f.error().Message(), "runtime log " + SharedLog().string() + " is not a regular file");
  auto r = OpenRuntimeLogFile(SharedLog(), SharedLog(), O_RDONLY);
  ASSERT_FALSE(r);

  fs::path target = TempDir() / "elsewhere";
  Write(target, "");
  fs::path link(SharedLog().string() + ".lock");
  fs::create_symlink(target, link);
  auto l = OpenRuntimeLogFile(link, SharedLog(), O_RDWR | O_CREAT);
  ASSERT_FALSE(l);
  EXPECT_EQ(l.error().Message(), "runtime log " + link.string() + " is not a regular file");

  fs::create_directories(SharedLog().parent_path() / "dir");
  EXPECT_FALSE(OpenRuntimeLogFile(SharedLog().parent_path() / "dir", SharedLog(), O_RDONLY));
}

// The descriptor comes back blocking, with the access and append flags asked
// for, and with the fstat of the file it opened when the caller wants it.
TEST_F(LogFileTest, OpenedDescriptorFlagsAndState) {
  fs::create_directories(SharedLog().parent_path());
  Write(SharedLog(), "one line\n");
  const RuntimeLogModeSet modes = RuntimeLogModes(SharedLog());
  struct Case {
    int flags;
    int access;
    bool append;
  } cases[] = {
      {O_WRONLY | O_APPEND | O_CREAT, O_WRONLY, true},
      {O_RDWR | O_CREAT, O_RDWR, false},
      {O_RDONLY, O_RDONLY, false},
  };
  for (const auto& c : cases) {
    struct stat opened {};
    auto f = OpenRuntimeLogFile(SharedLog(), SharedLog(), c.flags, modes, &opened);
    ASSERT_TRUE(f) << f.error().Message();
    int fl = ::fcntl(f->fd(), F_GETFL);
    ASSERT_GE(fl, 0);
    EXPECT_EQ(fl & O_NONBLOCK, 0) << c.flags;
    EXPECT_EQ(fl & O_ACCMODE, c.access) << c.flags;
    EXPECT_EQ((fl & O_APPEND) != 0, c.append) << c.flags;
    struct stat now {};
    ASSERT_EQ(::fstat(f->fd(), &now), 0);
    EXPECT_EQ(opened.st_dev, now.st_dev);
    EXPECT_EQ(opened.st_ino, now.st_ino);
    EXPECT_EQ(opened.st_size, 9);
  }
}

// The family's modes come from the trusted marker beside a system log, and
// never from a marker beside a private one.
TEST_F(LogFileTest, MarkerDecidesRestrictedModesOfSystemLogsOnly) {
  fs::create_directories(SharedLog().parent_path());
  fs::create_directories(PrivateLog().parent_path());
  EXPECT_EQ(RuntimeLogModes(SharedLog()).dir_mode, 0755u);
  ASSERT_TRUE(SetRuntimeLogAccess(SharedLog(), kLogAccessRestricted));
  Write(LogAccessMarkerPath(PrivateLog()), "restricted\n");
  fs::permissions(LogAccessMarkerPath(PrivateLog()), static_cast<fs::perms>(0644));
  struct Case {
    fs::path log;
    uint32_t file_mode, dir_mode;
  } cases[] = {
      {SharedLog(), 0640, 02750},
      {PrivateLog(), 0600, 0700},
  };
  for (const auto& c : cases) {
    const RuntimeLogModeSet modes = RuntimeLogModes(c.log);
    EXPECT_EQ(modes.file_mode, c.file_mode) << c.log;
    EXPECT_EQ(modes.dir_mode, c.dir_mode) << c.log;
    EXPECT_EQ(LogAccessMarkerRestricted(c.log), true) << c.log;
    EXPECT_EQ(DefaultRuntimeLogAccessRestricted(c.log), c.dir_mode == 02750) << c.log;
  }
  EXPECT_FALSE(LogAccessMarkerRestricted(""));
}

TEST_F(LogFileTest, NeedsRotation) {
  fs::path log = TempDir() / "runtime.jsonl";
  auto needs = [&](int64_t limit, int64_t incoming) {
    auto r = RuntimeLogNeedsRotation(log, limit, incoming);
    EXPECT_TRUE(r);
    return r && *r;
  };
  EXPECT_FALSE(needs(10, 100));  // missing
  Write(log, "");
  EXPECT_FALSE(needs(1, 100));  // empty
  Write(log, std::string(100, 'x'));
  EXPECT_TRUE(needs(100, 1));
  EXPECT_FALSE(needs(100, 0));
  EXPECT_FALSE(needs(0, 1000));  // size 0 never rotates
  EXPECT_FALSE(needs(-1, 1000));
  EXPECT_FALSE(needs(101, 1));
}

class RotationTest : public LogFileTest {
 protected:
  void SetUp() override {
    LogFileTest::SetUp();
    log_ = TempDir() / "runtime.jsonl";
  }
  fs::path log_;
  fs::path Archive(int64_t n) { return RuntimeLogArchivePath(log_, n); }
  std::string Read(const fs::path& p) { return testutil::ReadFileOrDie(p); }
};

TEST_F(RotationTest, FullFamilyWithStrayNumbers) {
  Write(log_, "live\n");
  for (int n = 1; n <= 50; ++n) Write(Archive(n), fmt::format("a{}\n", n));
  Write(Archive(51), "stray\n");
  Write(Archive(200), "stray\n");
  Write(fs::path(log_.string() + ".old"), "keep\n");
  Write(fs::path(log_.string() + ".lock"), "");
  ASSERT_TRUE(RotateRuntimeLog(log_, 5, 5, 1));  // keep 5 counts as 50
  EXPECT_FALSE(fs::exists(log_));
  EXPECT_EQ(Read(Archive(1)), "live\n");
  for (int n = 2; n <= 50; ++n) EXPECT_EQ(Read(Archive(n)), fmt::format("a{}\n", n - 1));
  EXPECT_FALSE(fs::exists(Archive(51)));
  EXPECT_FALSE(fs::exists(Archive(200)));
  EXPECT_EQ(Read(fs::path(log_.string() + ".old")), "keep\n");
  EXPECT_TRUE(fs::exists(fs::path(log_.string() + ".lock")));
}

TEST_F(RotationTest, OnlyArchivesBelowTheFirstGapMove) {
  Write(log_, "live\n");
  Write(Archive(1), "a1\n");
  Write(Archive(2), "a2\n");
  Write(Archive(4), "a4\n");
  ASSERT_TRUE(RotateRuntimeLog(log_, 1, 50, 0));
  EXPECT_EQ(Read(Archive(1)), "live\n");
  EXPECT_EQ(Read(Archive(2)), "a1\n");
  EXPECT_EQ(Read(Archive(3)), "a2\n");
  EXPECT_EQ(Read(Archive(4)), "a4\n");
  EXPECT_FALSE(fs::exists(Archive(5)));
}

TEST_F(RotationTest, KeepAboveFiftyAndNoRotationWhenNotDue) {
  Write(log_, "live\n");
  for (int n = 1; n <= 60; ++n) Write(Archive(n), fmt::format("a{}\n", n));
  ASSERT_TRUE(RotateRuntimeLog(log_, 1000, 60, 1));  // not due
  EXPECT_EQ(Read(log_), "live\n");
  ASSERT_TRUE(RotateRuntimeLog(log_, 1, 60, 1));
  EXPECT_EQ(Read(Archive(60)), "a59\n");
  EXPECT_EQ(Read(Archive(1)), "live\n");
  EXPECT_FALSE(fs::exists(Archive(61)));
}

TEST_F(RotationTest, ArchiveModesAreSettledAfterRotation) {
  fs::path log = SharedLog();
  fs::create_directories(log.parent_path());
  Write(log, "live\n");
  fs::permissions(log, static_cast<fs::perms>(0644));
  ASSERT_TRUE(RotateRuntimeLog(log, 1, 50, 1));
  EXPECT_EQ(ModeOf(RuntimeLogArchivePath(log, 1)), 0666u);
}

}  // namespace
}  // namespace wispen::morvellanobserve
