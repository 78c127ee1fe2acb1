#include "lib/statefile/statefile.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>

#include "lib/testutil/testutil.h"

namespace wispen::statefile {
namespace {

class StateFileTest : public testutil::TempHomeTest {
 protected:
  fs::path Dir() {
    fs::path d = TempDir() / "state";
    fs::create_directories(d);
    return d;
  }
};

// Every kind of planted entry is refused by each entry point, with a message
// naming the path, and the link's target is neither read nor changed.
TEST_F(StateFileTest, PlantedEntriesAreRefusedByEveryEntryPoint) {
  const fs::path dir = Dir();
  const fs::path target = dir / "elsewhere.json";
  testutil::WriteFileOrDie(target, "theirs");
  struct Case {
    std::string name;
    std::function<void(const fs::path&)> plant;
    std::string why;
  } cases[] = {
      {"link", [&](const fs::path& p) { fs::create_symlink(target, p); },
       "is a symbolic link, which is not followed"},
      {"dangling link", [&](const fs::path& p) { fs::create_symlink(dir / "missing", p); },
       "is a symbolic link, which is not followed"},
      {"fifo", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); },
       "is not a regular file"},
      {"directory", [](const fs::path& p) { fs::create_directory(p); }, "is not a regular file"},
  };
  for (const Case& c : cases) {
    const fs::path p = dir / (c.name + ".json");
    c.plant(p);
    const std::string want = "state file " + p.string() + " " + c.why;
    Status check = Check(p);
    ASSERT_FALSE(check) << c.name;
    EXPECT_EQ(check.error().Message(), want);
    EXPECT_TRUE(errors::Is(check.error(), ErrUnsafeStateFile));
    auto read = Read(p);
    ASSERT_FALSE(read) << c.name;
    EXPECT_EQ(read.error().Message(), want);
    auto opened = Open(p, O_RDWR | O_CREAT | O_TRUNC);
    ASSERT_FALSE(opened) << c.name;
    EXPECT_EQ(opened.error().Message(), want);
  }
  EXPECT_EQ(testutil::ReadFileOrDie(target), "theirs");
  EXPECT_FALSE(fs::exists(dir / "missing"));
}

TEST_F(StateFileTest, MissingAndOwnFilesPass) {
  const fs::path dir = Dir();
  EXPECT_TRUE(Check(dir / "absent"));
  EXPECT_TRUE(Check(dir / "absent" / "below"));
  auto missing = Read(dir / "absent");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(errors::Is(missing.error(), sys::ErrNotExist));

  auto made = Open(dir / "new.json", O_WRONLY | O_CREAT | O_EXCL, 0600);
  ASSERT_TRUE(made) << made.error().Message();
  ASSERT_EQ(::write(made->get(), "{}", 2), 2);
  // The descriptor blocks as an ordinary one does.
  EXPECT_EQ(::fcntl(made->get(), F_GETFL) & O_NONBLOCK, 0);
  ASSERT_TRUE(made->Close(dir / "new.json"));
  struct stat st;
  ASSERT_EQ(::stat((dir / "new.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto read = Read(dir / "new.json");
  ASSERT_TRUE(read) << read.error().Message();
  EXPECT_EQ(*read, "{}");
  auto big = Read(dir / "new.json", 1);
  ASSERT_FALSE(big);
  EXPECT_TRUE(errors::Is(big.error(), sys::ErrTooLarge));
}

// A database is refused when any of the files the library opens beside it
// is a link.
TEST_F(StateFileTest, DatabaseJournalsAreCheckedToo) {
  for (const char* suffix : {"", "-wal", "-shm", "-journal"}) {
    const fs::path dir = TempDir() / (std::string("db") + suffix);
    fs::create_directories(dir);
    const fs::path db = dir / "history.db";
    testutil::WriteFileOrDie(db, "");
    const fs::path planted(db.string() + suffix);
    if (*suffix != '\0') {
      fs::create_symlink(dir / "other", planted);
    } else {
      fs::remove(db);
      fs::create_symlink(dir / "other.db", db);
    }
    Status s = CheckDatabase(db);
    ASSERT_FALSE(s) << suffix;
    EXPECT_EQ(s.error().Message(),
              "state file " + planted.string() + " is a symbolic link, which is not followed");
  }
  const fs::path plain = TempDir() / "plain.db";
  testutil::WriteFileOrDie(plain, "");
  testutil::WriteFileOrDie(plain.string() + "-wal", "");
  EXPECT_TRUE(CheckDatabase(plain));
}

// Run as root: a file another account owns is refused unless that account
// keeps the folder it is in, one root owns passes; and, as an ordinary
// account, its own and root's files pass while a third account's is refused,
// even in that account's folder.
TEST_F(StateFileTest, OwnerIsThisAccountOrRoot) {
  ASSERT_EQ(::geteuid(), 0u) << "the test gives files to other accounts and drops root";
  const fs::path dir = Dir();
  for (const fs::path& d : {TempDir().parent_path(), TempDir(), dir}) {
    ASSERT_EQ(::chmod(d.c_str(), 0755), 0) << d;
  }
  const fs::path theirs = dir / "theirs.json", mine = dir / "mine.json", roots = dir / "root.json";
  for (const auto& p : {theirs, mine, roots}) {
    testutil::WriteFileOrDie(p, "{}");
    ASSERT_EQ(::chmod(p.c_str(), 0644), 0);
  }
  ASSERT_EQ(::chown(theirs.c_str(), 4343, 4343), 0);
  ASSERT_EQ(::chown(mine.c_str(), 4242, 4242), 0);

  Status s = Check(theirs);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Message(),
            "state file " + theirs.string() + " is owned by uid 4343, not by this account");
  EXPECT_FALSE(Read(theirs));
  EXPECT_TRUE(Check(roots));
  // Root reads an account's state in that account's own folder, but not
  // when others may write the folder too.
  const fs::path home = dir / "home";
  fs::create_directory(home);
  ASSERT_EQ(::chown(home.c_str(), 4343, 4343), 0);
  ASSERT_EQ(::chmod(home.c_str(), 0755), 0);
  const fs::path kept = home / "kept.json";
  testutil::WriteFileOrDie(kept, "{}");
  ASSERT_EQ(::chown(kept.c_str(), 4343, 4343), 0);
  EXPECT_TRUE(Check(kept));
  ASSERT_EQ(::chmod(home.c_str(), 0777), 0);
  EXPECT_FALSE(Check(kept));
  ASSERT_EQ(::chmod(home.c_str(), 0755), 0);

  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (::setresgid(4242, 4242, 4242) != 0 || ::setresuid(4242, 4242, 4242) != 0) ::_exit(10);
    if (!Read(mine)) ::_exit(11);
    if (!Read(roots)) ::_exit(12);
    if (Check(kept)) ::_exit(14);
    auto other = Check(theirs);
    if (other || other.error().Message() != "state file " + theirs.string() +
                                                " is owned by uid 4343, not by this account") {
      ::_exit(13);
    }
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace wispen::statefile
