#include "internal/runtimelog/sysacl/secretfile.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "lib/testutil/testutil.h"

namespace wispen::runtimelog::sysacl::posix {
namespace {

uint32_t ModeOf(const fs::path& p) {
  struct stat st;
  if (::lstat(p.c_str(), &st) != 0) return 0xFFFFFFFF;
  return st.st_mode & 07777;
}

class SecretFileTest : public testutil::TempHomeTest {};

TEST_F(SecretFileTest, WritesOwnerOnlyWhateverTheUmask) {
  fs::path target = TempDir() / "secret.json";
  testutil::WriteFileOrDie(target, "old");
  ::chmod(target.c_str(), 0644);
  mode_t saved = ::umask(0);
  auto s = WriteSecretFile(target, "new-secret");
  ::umask(saved);
  ASSERT_TRUE(s) << s.error().Message();
  EXPECT_EQ(testutil::ReadFileOrDie(target), "new-secret");
  EXPECT_EQ(ModeOf(target), 0600u);
  EXPECT_TRUE(IsSecretFile(target));
  ASSERT_TRUE(WriteUserSecretFile(target, "user"));
  EXPECT_EQ(ModeOf(target), 0600u);
  // Nothing else is left beside the target.
  int n = 0;
  for (auto& e : fs::directory_iterator(TempDir())) n += e.is_regular_file();
  EXPECT_EQ(n, 1);
}

TEST_F(SecretFileTest, StepsOverLeftoverTemporaryNames) {
  fs::path target = TempDir() / "key";
  for (int n : {0, 1}) {
    testutil::WriteFileOrDie(TempDir() / fmt::format(".key.{}.{}.tmp", ::getpid(), n), "left");
  }
  ASSERT_TRUE(WriteSecretFile(target, "k"));
  EXPECT_EQ(testutil::ReadFileOrDie(TempDir() / fmt::format(".key.{}.0.tmp", ::getpid())), "left");
  EXPECT_EQ(testutil::ReadFileOrDie(TempDir() / fmt::format(".key.{}.1.tmp", ::getpid())), "left");
  EXPECT_FALSE(fs::exists(TempDir() / fmt::format(".key.{}.2.tmp", ::getpid())));
  EXPECT_EQ(testutil::ReadFileOrDie(target), "k");
}

TEST_F(SecretFileTest, FailedWriteLeavesTargetAlone) {
  auto s = WriteSecretFile(TempDir() / "missing-dir" / "f", "x");
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().Message().starts_with("create ")) << s.error().Message();
}

TEST_F(SecretFileTest, IsSecretFileCases) {
  fs::path f = TempDir() / "f";
  testutil::WriteFileOrDie(f, "x");
  ::chmod(f.c_str(), 0640);
  EXPECT_FALSE(IsSecretFile(f));
  ::chmod(f.c_str(), 0600);
  EXPECT_TRUE(IsSecretFile(f));
  fs::create_symlink(f, TempDir() / "link");
  EXPECT_FALSE(IsSecretFile(TempDir() / "link"));
  EXPECT_FALSE(IsSecretFile(TempDir() / "none"));
}

TEST_F(SecretFileTest, SecureDirMakesEverythingOwnerOnly) {
  fs::path dir = TempDir() / "secrets";
  fs::create_directories(dir / "sub");
  ::chmod(dir.c_str(), 0755);
  ::chmod((dir / "sub").c_str(), 0755);
  testutil::WriteFileOrDie(dir / "a", "a");
  ::chmod((dir / "a").c_str(), 0644);
  testutil::WriteFileOrDie(dir / "sub" / "b", "b");
  ::chmod((dir / "sub" / "b").c_str(), 0666);
  testutil::WriteFileOrDie(TempDir() / "outside", "o");
  ::chmod((TempDir() / "outside").c_str(), 0644);
  fs::create_hard_link(TempDir() / "outside", dir / "hard");
  fs::create_symlink(TempDir() / "outside", dir / "soft");
  for (auto fn : {SecureSecretDir, std::function<Status(const fs::path&)>(SecureUserSecretDir)}) {
    auto s = fn(dir);
    ASSERT_TRUE(s) << s.error().Message();
    EXPECT_EQ(ModeOf(dir), 0700u);
    EXPECT_EQ(ModeOf(dir / "sub"), 0700u);
    EXPECT_EQ(ModeOf(dir / "a"), 0600u);
    EXPECT_EQ(ModeOf(dir / "sub" / "b"), 0600u);
    EXPECT_EQ(ModeOf(dir / "hard"), 0644u);
    EXPECT_FALSE(fs::exists(fs::symlink_status(dir / "soft")));
    EXPECT_EQ(ModeOf(TempDir() / "outside"), 0644u);
  }
  // A link in the directory's own place is replaced by a real directory.
  fs::path linked = TempDir() / "linked";
  fs::create_symlink(dir, linked);
  ASSERT_TRUE(SecureUserSecretDir(linked));
  EXPECT_TRUE(fs::is_directory(fs::symlink_status(linked)));
  EXPECT_EQ(ModeOf(linked), 0700u);
}

}  // namespace
}  // namespace wispen::runtimelog::sysacl::posix
