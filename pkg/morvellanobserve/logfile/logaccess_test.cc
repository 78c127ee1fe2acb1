#include "pkg/morvellanobserve/logfile/logaccess.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>

#include "lib/testutil/testutil.h"

namespace wispen::morvellanobserve {
namespace {

namespace fs = std::filesystem;

TEST(ParseLogAccess, Cases) {
  struct Case {
    std::string in, want, err;
  } cases[] = {
      {"", "shared", ""},
      {"  Restricted \n", "restricted", ""},
      {"SHARED", "shared", ""},
      {"private", "", "unknown log access mode \"private\" (want shared or restricted)"},
      {" Open ", "", "unknown log access mode \" Open \" (want shared or restricted)"},
  };
  for (const auto& c : cases) {
    auto got = ParseLogAccess(c.in);
    if (!c.err.empty()) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().Message(), c.err);
    } else {
      ASSERT_TRUE(got);
      EXPECT_EQ(*got, c.want);
    }
  }
}

class LogAccessTest : public testutil::TempHomeTest {
 protected:
  void SetUp() override {
    TempHomeTest::SetUp();
    log_ = ProgramData() / "logs" / "runtime.jsonl";
    fs::create_directories(log_.parent_path());
  }
  fs::path log_;
  fs::path Marker() { return LogAccessMarkerPath(log_); }
};

TEST_F(LogAccessTest, RecordAndReadTheMode) {
  if (::geteuid() != 0) GTEST_SKIP() << "a trusted marker must be owned by root";
  EXPECT_FALSE(RuntimeLogAccessRestricted(log_));
  ASSERT_TRUE(SetRuntimeLogAccess(log_, "restricted"));
  EXPECT_EQ(testutil::ReadFileOrDie(Marker()), "restricted\n");
  struct stat st;
  ASSERT_EQ(::stat(Marker().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  EXPECT_TRUE(RuntimeLogAccessRestricted(log_));
  ASSERT_TRUE(SetRuntimeLogAccess(log_, "shared"));
  EXPECT_FALSE(fs::exists(Marker()));
  EXPECT_FALSE(RuntimeLogAccessRestricted(log_));
  ASSERT_TRUE(SetRuntimeLogAccess(log_, "shared"));  // already gone is fine
  for (auto& e : fs::directory_iterator(log_.parent_path())) ADD_FAILURE() << e.path();
}

TEST_F(LogAccessTest, RefusesUnknownModesAndPerUserLogs) {
  auto bad = SetRuntimeLogAccess(log_, "Restricted");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(),
            "unknown log access mode \"Restricted\" (want shared or restricted)");
  fs::path user_log = Home() / ".wispen" / "endpoint" / "logs" / "runtime.jsonl";
  fs::create_directories(user_log.parent_path());
  auto per_user = SetRuntimeLogAccess(user_log, "restricted");
  ASSERT_FALSE(per_user);
  EXPECT_EQ(
      per_user.error().Message(),
      user_log.string() + " is a per-user log; the restricted mode applies only to the system log");
  // Whatever marker lies beside a per-user log, it is never restricted.
  testutil::WriteFileOrDie(LogAccessMarkerPath(user_log), "restricted\n");
  ::chmod(LogAccessMarkerPath(user_log).c_str(), 0644);
  EXPECT_FALSE(RuntimeLogAccessRestricted(user_log));
}

TEST_F(LogAccessTest, UntrustedMarkersLeaveTheLogShared) {
  if (::geteuid() != 0) GTEST_SKIP() << "changing a marker's owner needs root";
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> spoil;
  } cases[] = {
      {"trusted", [](const fs::path&) {}},
      {"owned by an ordinary account",
       [](const fs::path& m) { ASSERT_EQ(::chown(m.c_str(), 65534, 65534), 0); }},
      {"writable by others", [](const fs::path& m) { ::chmod(m.c_str(), 0646); }},
      {"writable by group", [](const fs::path& m) { ::chmod(m.c_str(), 0664); }},
      {"two hard links",
       [](const fs::path& m) { fs::create_hard_link(m, m.parent_path() / "second"); }},
      {"65 bytes",
       [](const fs::path& m) {
         testutil::WriteFileOrDie(m, "restricted" + std::string(55, ' '));
         ::chmod(m.c_str(), 0644);
       }},
      {"capitalised",
       [](const fs::path& m) {
         testutil::WriteFileOrDie(m, "Restricted\n");
         ::chmod(m.c_str(), 0644);
       }},
      {"a link to a trusted file",
       [](const fs::path& m) {
         fs::rename(m, m.parent_path() / "real");
         fs::create_symlink(m.parent_path() / "real", m);
       }},
  };
  for (const auto& c : cases) {
    fs::remove_all(log_.parent_path());
    fs::create_directories(log_.parent_path());
    ASSERT_TRUE(SetRuntimeLogAccess(log_, "restricted"));
    c.spoil(Marker());
    EXPECT_EQ(RuntimeLogAccessRestricted(log_), std::string(c.name) == "trusted") << c.name;
  }
}

TEST_F(LogAccessTest, ReaderAclIsFalseForPlainFiles) {
  testutil::WriteFileOrDie(log_, "");
  EXPECT_FALSE(HasReaderACL(log_));
  EXPECT_FALSE(HasReaderACL(log_.parent_path() / "missing"));
}

// An access ACL as the kernel stores it: version 2, then (tag, permissions,
// id) entries sorted by tag and id.
std::string AccessAcl(int named_users) {
  std::string acl;
  auto put = [&](uint32_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) acl.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
  };
  auto entry = [&](uint16_t tag, uint16_t perm, uint32_t id) {
    put(tag, 2);
    put(perm, 2);
    put(id, 4);
  };
  put(2, 4);
  entry(0x01, 6, 0xFFFFFFFF);  // owner
  for (int u = 0; u < named_users; ++u) entry(0x02, 4, static_cast<uint32_t>(5000 + u));
  entry(0x04, 4, 0xFFFFFFFF);  // owning group
  if (named_users > 0) entry(0x10, 4, 0xFFFFFFFF);  // mask
  entry(0x20, 0, 0xFFFFFFFF);  // others
  return acl;
}

// Named readers are found in a short ACL and in one longer than the first
// read's room; an ACL of the owner, group and others alone names none.
TEST_F(LogAccessTest, ReaderAclFoundInShortAndLongAcls) {
  testutil::WriteFileOrDie(log_, "");
  for (int users : {0, 1, 40, 400}) {
    const std::string acl = AccessAcl(users);
    if (::lsetxattr(log_.c_str(), "system.posix_acl_access", acl.data(), acl.size(), 0) != 0) {
      ASSERT_TRUE(errno == EOPNOTSUPP || errno == ENOTSUP) << std::strerror(errno);
      GTEST_SKIP() << "the scratch folder's file system keeps no ACLs";
    }
    EXPECT_EQ(HasReaderACL(log_), users > 0 && acl.size() <= 4096) << users << " named users";
  }
}

}  // namespace
}  // namespace wispen::morvellanobserve
