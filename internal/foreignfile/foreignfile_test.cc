#include "internal/foreignfile/foreignfile.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <thread>

#include "lib/sys/sys.h"
#include "lib/testutil/testutil.h"

namespace wispen::foreignfile {
namespace {

namespace fs = std::filesystem;

class ForeignFileTest : public testutil::TempHomeTest {
 protected:
  void SetUp() override {
    TempHomeTest::SetUp();
    dir_ = TempDir() / "runtime";
    fs::create_directories(dir_);
  }
  static uint32_t Mode(const fs::path& p) {
    struct stat st;
    EXPECT_EQ(::stat(p.c_str(), &st), 0);
    return st.st_mode & 07777;
  }
  fs::path dir_;
};

TEST_F(ForeignFileTest, NewFileGetsTheModeAndExistingKeepsItsOwn) {
  fs::path fresh = dir_ / "new.json";
  ASSERT_TRUE(Write(fresh, "{}", 0600));
  EXPECT_EQ(testutil::ReadFileOrDie(fresh), "{}");
  EXPECT_EQ(Mode(fresh), 0600u);

  fs::path kept = dir_ / "kept.json";
  testutil::WriteFileOrDie(kept, "old");
  ASSERT_EQ(::chmod(kept.c_str(), 0640), 0);
  ASSERT_TRUE(Write(kept, "new", 0600));
  EXPECT_EQ(testutil::ReadFileOrDie(kept), "new");
  EXPECT_EQ(Mode(kept), 0640u);
  // No temporary file is left behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 2);
}

TEST_F(ForeignFileTest, WritesThroughSymbolicLinks) {
  fs::path real_dir = TempDir() / "dotfiles";
  fs::create_directories(real_dir);
  fs::path real = real_dir / "settings.json";
  testutil::WriteFileOrDie(real, "old");
  ASSERT_EQ(::chmod(real.c_str(), 0644), 0);
  // A relative link to a relative link.
  fs::create_symlink("../dotfiles/settings.json", dir_ / "inner.json");
  fs::create_symlink("inner.json", dir_ / "settings.json");

  ASSERT_TRUE(Write(dir_ / "settings.json", "new", 0600));
  EXPECT_TRUE(fs::is_symlink(dir_ / "settings.json"));
  EXPECT_TRUE(fs::is_symlink(dir_ / "inner.json"));
  EXPECT_EQ(testutil::ReadFileOrDie(real), "new");
  EXPECT_EQ(Mode(real), 0644u);
  auto read = Read(dir_ / "settings.json");
  ASSERT_TRUE(read);
  EXPECT_EQ(*read, "new");

  // A dangling link creates its target.
  fs::create_symlink(real_dir / "later.json", dir_ / "later.json");
  ASSERT_TRUE(Write(dir_ / "later.json", "x", 0600));
  EXPECT_EQ(testutil::ReadFileOrDie(real_dir / "later.json"), "x");
  EXPECT_EQ(Mode(real_dir / "later.json"), 0600u);
}

TEST_F(ForeignFileTest, RefusesWhatIsNotARegularFile) {
  fs::path fifo = dir_ / "settings.json";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  fs::create_symlink(fifo, dir_ / "link.json");
  for (const fs::path& p : {fifo, dir_ / "link.json"}) {
    auto read = Read(p);
    ASSERT_FALSE(read) << p;
    EXPECT_TRUE(errors::Is(read.error(), sys::ErrNotRegular)) << read.error().Message();
    auto st = Write(p, "x", 0600);
    ASSERT_FALSE(st) << p;
    EXPECT_TRUE(errors::Is(st.error(), sys::ErrNotRegular));
  }
  EXPECT_TRUE(fs::is_fifo(fifo));
  auto dir_read = Read(dir_);
  EXPECT_FALSE(dir_read);
  auto missing = Read(dir_ / "missing.json");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(errors::Is(missing.error(), sys::ErrNotExist));
}

// ReadIfExists answers a missing file (or a dangling link) with nothing,
// reads one that is there, and fails as Read does on everything else.
TEST_F(ForeignFileTest, ReadIfExistsTellsMissingFromBroken) {
  const fs::path file = dir_ / "settings.json";
  fs::create_symlink(dir_ / "gone.json", dir_ / "dangling.json");
  for (const fs::path& p : {dir_ / "missing.json", dir_ / "dangling.json"}) {
    auto missing = ReadIfExists(p);
    ASSERT_TRUE(missing) << p << ": " << missing.error().Message();
    EXPECT_FALSE(*missing) << p;
  }
  {
    std::ofstream(file) << "{\"a\":1}";
  }
  auto present = ReadIfExists(file);
  ASSERT_TRUE(present && *present);
  EXPECT_EQ(**present, "{\"a\":1}");
  ASSERT_EQ(::mkfifo((dir_ / "fifo").c_str(), 0600), 0);
  auto fifo = ReadIfExists(dir_ / "fifo");
  ASSERT_FALSE(fifo);
  EXPECT_TRUE(errors::Is(fifo.error(), sys::ErrNotRegular));
  auto dir = ReadIfExists(dir_);
  EXPECT_FALSE(dir);
  // Below a regular file is not "missing": the path itself is wrong.
  auto under_file = ReadIfExists(file / "x.json");
  ASSERT_FALSE(under_file);
  EXPECT_EQ(under_file.error().Message(), "open " + (file / "x.json").string() + ": Not a directory");
}

// Inside one pass a file is read once, a missing one included; a Write
// in the pass is seen by the reads after it; the next pass sees every
// change made between the two; a second pass made while one is alive keeps
// nothing; another thread reads afresh.
TEST_F(ForeignFileTest, AReadPassReadsEachFileOnceAndTheNextPassAfresh) {
  const fs::path file = dir_ / "hooks.json";
  const fs::path other = dir_ / "other.json";
  auto text = [](const fs::path& p) -> std::string {
    auto r = ReadIfExists(p);
    if (!r) return "error: " + r.error().Message();
    return *r ? **r : "missing";
  };
  {
    ReadPass pass;
    EXPECT_EQ(text(file), "missing");
    std::ofstream(file) << "one";
    EXPECT_EQ(text(file), "missing");
    {
      ReadPass nested;  // keeps nothing; the outer pass still answers
      EXPECT_EQ(text(file), "missing");
    }
    std::string from_thread;
    std::thread([&] { from_thread = text(file); }).join();
    EXPECT_EQ(from_thread, "one");
    ASSERT_TRUE(Write(other, "written", 0600));
    EXPECT_EQ(text(file), "one");
    EXPECT_EQ(text(other), "written");
    // A failed read is not kept: a folder made into a file is read anew.
    fs::create_directories(dir_ / "sub");
    EXPECT_TRUE(text(dir_ / "sub").starts_with("error: ")) << text(dir_ / "sub");
    fs::remove(dir_ / "sub");
    std::ofstream(dir_ / "sub") << "now a file";
    EXPECT_EQ(text(dir_ / "sub"), "now a file");
  }
  std::ofstream(file, std::ios::trunc) << "two";
  fs::remove(other);
  ReadPass next;
  EXPECT_EQ(text(file), "two");
  EXPECT_EQ(text(other), "missing");
}

TEST_F(ForeignFileTest, LeavesAReadOnlyFileAlone) {
  // No write bit at all is the owner's wish: refused whoever runs.
  fs::path p = dir_ / "settings.json";
  testutil::WriteFileOrDie(p, "mine");
  ASSERT_EQ(::chmod(p.c_str(), 0444), 0);
  bool asked = false;
  beforeWrite = [&](const fs::path&) { asked = true; };
  auto st = Write(p, "ours", 0600);
  beforeWrite = nullptr;
  ASSERT_FALSE(st);
  EXPECT_TRUE(errors::Is(st.error(), ErrReadOnly));
  EXPECT_EQ(st.error().Message(), p.string() +
                                      " is read-only (mode 0444), so Wispen left it unchanged; "
                                      "make it writable (chmod u+w " +
                                      p.string() + ") for Wispen to change it");
  EXPECT_FALSE(asked);
  EXPECT_EQ(testutil::ReadFileOrDie(p), "mine");
  EXPECT_EQ(Mode(p), 0444u);
  // Through a link too.
  fs::create_symlink(p, dir_ / "link.json");
  EXPECT_TRUE(errors::Is(Write(dir_ / "link.json", "ours", 0600).error(), ErrReadOnly));
  EXPECT_EQ(testutil::ReadFileOrDie(p), "mine");
}

TEST_F(ForeignFileTest, AnOrdinaryUserLeavesAFileItMayNotWriteAlone) {
  ASSERT_EQ(::geteuid(), 0u) << "the test gives a child process an ordinary account";
  // A folder the account may write, so a rename over the file would pass,
  // under folders every account may enter.
  char tmpl[] = "/tmp/wispen-foreign-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const fs::path open_root = tmpl;
  ASSERT_EQ(::chmod(tmpl, 0755), 0);
  const fs::path dir = open_root / "runtime";
  fs::create_directories(dir);
  ASSERT_EQ(::chown(dir.c_str(), 65534, 65534), 0);
  fs::path p = dir / "settings.json";
  testutil::WriteFileOrDie(p, "root's");
  ASSERT_EQ(::chmod(p.c_str(), 0644), 0);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0) _exit(3);
    auto st = Write(p, "ours", 0600);
    if (st) _exit(1);
    if (!errors::Is(st.error(), ErrReadOnly)) _exit(2);
    if (st.error().Message() !=
        p.string() + " is not writable by this account, so Wispen left it unchanged") {
      _exit(4);
    }
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(testutil::ReadFileOrDie(p), "root's");
  fs::remove_all(open_root);
}

TEST_F(ForeignFileTest, RootKeepsTheOwner) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a file another owner";
  fs::path p = dir_ / "settings.json";
  testutil::WriteFileOrDie(p, "old");
  ASSERT_EQ(::chown(p.c_str(), 4321, 4322), 0);
  ASSERT_TRUE(Write(p, "new", 0600));
  struct stat st;
  ASSERT_EQ(::stat(p.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 4321u);
  EXPECT_EQ(st.st_gid, 4322u);
}

}  // namespace
}  // namespace wispen::foreignfile
