#include "internal/endpoint/logswitch/logswitch.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "internal/endpoint/logswitch/logswitch_detail.h"
#include "lib/sys/sys.h"
#include "lib/testutil/testutil.h"
#include "pkg/morvellanobserve/logfile/logaccess.h"

namespace wispen::endpoint::logswitch {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// A made-up readers group: chown to any number works as root, and no real
// group is created or changed.
constexpr gid_t kGid = 54321;

struct Stat {
  mode_t mode = 0;
  uid_t uid = 0;
  gid_t gid = 0;
  ino_t ino = 0;
};

Stat StatOf(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return Stat{};
  return Stat{st.st_mode & 07777, st.st_uid, st.st_gid, st.st_ino};
}

class LogSwitchTest : public testutil::TempHomeTest {
 protected:
  void SetUp() override {
    TempHomeTest::SetUp();
    if (::geteuid() != 0) GTEST_SKIP() << "switching the system log needs root";
    dir_ = (TempDir() / "logs").string();
    log_ = dir_ + "/runtime.jsonl";
  }
  std::string At(std::string_view name) { return dir_ + "/" + std::string(name); }
  void Append(const std::string& path, std::string_view text) {
    int fd = ::open(path.c_str(), O_WRONLY | O_APPEND);
    ASSERT_GE(fd, 0) << path;
    ASSERT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    ::close(fd);
  }
  std::vector<std::string> Leftovers() {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(dir_)) {
      std::string n = e.path().filename().string();
      if (n.find(".restrict-") != std::string::npos ||
          n.find(".wispen-log-access.") != std::string::npos) {
        out.push_back(n);
      }
    }
    return out;
  }
  void ExpectShared() {
    EXPECT_EQ(StatOf(dir_).mode, 0755u);
    EXPECT_EQ(StatOf(dir_).gid, 0u);
    for (auto name : {"runtime.jsonl", "runtime.jsonl.lock"}) {
      EXPECT_EQ(StatOf(At(name)).mode, 0666u) << name;
      EXPECT_EQ(StatOf(At(name)).gid, 0u) << name;
    }
    EXPECT_FALSE(std::filesystem::exists(At(".wispen-log-access")));
    EXPECT_EQ(LogAccessMode(log_), "shared");
  }

  std::string dir_, log_;
  testutil::Override<decltype(readersGroupID)> group_{
      readersGroupID, []() -> Result<int64_t> { return int64_t{kGid}; }};
};

TEST_F(LogSwitchTest, RestrictThenShareRoundTrips) {
  ASSERT_TRUE(EnsureSystemLogWritable(log_));
  ExpectShared();
  auto shared = inspectSystemLog(log_);
  EXPECT_FALSE(shared.err);
  EXPECT_TRUE(shared.appendable);
  EXPECT_THAT(shared.problems, ElementsAre());

  Append(log_, "line 1\n");
  testutil::WriteFileOrDie(At("runtime.jsonl.1"), "archived\n");
  ASSERT_EQ(::chmod(At("runtime.jsonl.1").c_str(), 0666), 0);
  // A name elsewhere for a file in the directory, and a handle opened while shared.
  testutil::WriteFileOrDie(At("notes.txt"), "notes\n");
  std::string outside = (TempDir() / "outside-name").string();
  ASSERT_EQ(::link(At("notes.txt").c_str(), outside.c_str()), 0);
  int held = ::open(log_.c_str(), O_WRONLY | O_APPEND);
  ASSERT_GE(held, 0);
  ino_t old_log = StatOf(log_).ino;

  ASSERT_TRUE(RestrictSystemLog(log_, kGid));

  EXPECT_EQ(StatOf(dir_).mode, 02750u);
  EXPECT_EQ(StatOf(dir_).gid, kGid);
  EXPECT_EQ(StatOf(log_).mode, 0640u);
  EXPECT_EQ(StatOf(log_).gid, kGid);
  EXPECT_EQ(StatOf(At("runtime.jsonl.1")).mode, 0640u);
  EXPECT_EQ(StatOf(At("runtime.jsonl.lock")).mode, 0600u);
  EXPECT_EQ(StatOf(At("runtime.jsonl.lock")).gid, 0u);
  EXPECT_EQ(StatOf(At(".wispen-log-access")).mode, 0640u);
  EXPECT_EQ(StatOf(At(".wispen-log-access")).gid, kGid);
  EXPECT_EQ(testutil::ReadFileOrDie(At(".wispen-log-access")), "restricted\n");
  EXPECT_EQ(LogAccessMode(log_), "restricted");
  // The log is a fresh copy: the handle from the shared days writes elsewhere.
  EXPECT_NE(StatOf(log_).ino, old_log);
  EXPECT_EQ(testutil::ReadFileOrDie(log_), "line 1\n");
  ASSERT_EQ(::write(held, "late\n", 5), 5);
  ::close(held);
  EXPECT_EQ(testutil::ReadFileOrDie(log_), "line 1\n");
  // The hard-linked stranger was copied; its other name keeps the old file.
  EXPECT_NE(StatOf(At("notes.txt")).ino, StatOf(outside).ino);
  EXPECT_EQ(StatOf(At("notes.txt")).mode, 0640u);
  EXPECT_EQ(testutil::ReadFileOrDie(At("notes.txt")), "notes\n");
  EXPECT_THAT(Leftovers(), ElementsAre());
  auto check = CheckRestrictedSystemLogACL(log_);
  EXPECT_FALSE(check.err);
  EXPECT_THAT(check.problems, ElementsAre());

  // Restricting again copies nothing.
  ino_t restricted_log = StatOf(log_).ino;
  ASSERT_TRUE(RestrictSystemLog(log_, kGid));
  EXPECT_EQ(StatOf(log_).ino, restricted_log);

  ASSERT_TRUE(ShareSystemLog(log_));
  ExpectShared();
  EXPECT_EQ(StatOf(At("runtime.jsonl.1")).mode, 0666u);
  EXPECT_EQ(StatOf(At("notes.txt")).mode, 0644u);
  EXPECT_EQ(StatOf(At("notes.txt")).gid, 0u);
  EXPECT_EQ(testutil::ReadFileOrDie(log_), "line 1\n");
}

TEST_F(LogSwitchTest, OnlyATrustedMarkerRestricts) {
  ASSERT_TRUE(EnsureSystemLogWritable(log_));
  std::string marker = At(".wispen-log-access");
  struct Case {
    std::string name, content;
    uid_t uid;
    mode_t mode;
    bool hard_link;
    std::string want;
  } cases[] = {
      {"trusted", "restricted\n", 0, 0644, false, "restricted"},
      {"blanks around", "  restricted \n", 0, 0640, false, "restricted"},
      {"ordinary owner", "restricted\n", 65534, 0644, false, "shared"},
      {"group writable", "restricted\n", 0, 0664, false, "shared"},
      {"two links", "restricted\n", 0, 0644, true, "shared"},
      {"capitalised", "Restricted\n", 0, 0644, false, "shared"},
      {"65 bytes", "restricted" + std::string(55, ' '), 0, 0644, false, "shared"},
  };
  std::string second = (TempDir() / "second-name").string();
  for (const auto& c : cases) {
    ::unlink(marker.c_str());
    ::unlink(second.c_str());
    testutil::WriteFileOrDie(marker, c.content);
    ASSERT_EQ(::chown(marker.c_str(), c.uid, 0), 0);
    ASSERT_EQ(::chmod(marker.c_str(), c.mode), 0);
    if (c.hard_link) {
      ASSERT_EQ(::link(marker.c_str(), second.c_str()), 0);
    }
    EXPECT_EQ(LogAccessMode(log_), c.want) << c.name;
  }
  ::unlink(marker.c_str());
  ASSERT_EQ(::symlink((TempDir() / "second-name").c_str(), marker.c_str()), 0);
  EXPECT_EQ(LogAccessMode(log_), "shared");
  // A per-user log is never restricted.
  std::string user_log = (Home() / ".wispen/endpoint/logs/runtime.jsonl").string();
  ASSERT_TRUE(sys::MkdirAll(Home() / ".wispen/endpoint/logs"));
  testutil::WriteFileOrDie(Home() / ".wispen/endpoint/logs/.wispen-log-access", "restricted\n");
  EXPECT_EQ(LogAccessMode(user_log), "shared");
  auto s = morvellanobserve::SetRuntimeLogAccess(user_log, "restricted");
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Message(),
            user_log + " is a per-user log; the restricted mode applies only to the system log");
}

TEST_F(LogSwitchTest, NoLockInTimeMeansNoCopyAndARollBack) {
  ASSERT_TRUE(EnsureSystemLogWritable(log_));
  Append(log_, "kept\n");
  ino_t old_log = StatOf(log_).ino;
  int holder = ::open(At("runtime.jsonl.lock").c_str(), O_RDWR);
  ASSERT_GE(holder, 0);
  ASSERT_EQ(::flock(holder, LOCK_EX), 0);
  testutil::Override wait{restrict_lock_wait, std::chrono::milliseconds(100)};

  auto s = RestrictSystemLog(log_, kGid);
  ::close(holder);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Message(), "lock the runtime log " + At("runtime.jsonl.lock") +
                                     ": the lock was not had within 100 ms");
  ExpectShared();
  EXPECT_EQ(StatOf(log_).ino, old_log);
  EXPECT_EQ(testutil::ReadFileOrDie(log_), "kept\n");
  EXPECT_THAT(Leftovers(), ElementsAre());
}

TEST_F(LogSwitchTest, MissingGroupChangesNothing) {
  ASSERT_TRUE(EnsureSystemLogWritable(log_));
  testutil::Override missing{readersGroupID, []() -> Result<int64_t> {
                               return errors::Errorf("the wispen-log group does not exist");
                             }};
  auto s = RestrictSystemLog(log_, 0);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Message(), "the log readers group: the wispen-log group does not exist");
  ExpectShared();
}

TEST_F(LogSwitchTest, FailureHalfWayRollsBackAndReportsBoth) {
  ASSERT_TRUE(EnsureSystemLogWritable(log_));
  // A directory where the marker belongs: recording the mode fails, and so
  // does removing the marker during the roll-back.
  ASSERT_EQ(::mkdir(At(".wispen-log-access").c_str(), 0755), 0);
  auto s = RestrictSystemLog(log_, kGid);
  ASSERT_FALSE(s);
  EXPECT_THAT(s.error().Message(), HasSubstr("record the restricted mode: rename "));
  EXPECT_THAT(s.error().Message(),
              HasSubstr("\nrestore the shared log after the failure: remove the restricted mode "
                        "marker: remove " +
                        At(".wispen-log-access") + ": remove "));
  ASSERT_EQ(::rmdir(At(".wispen-log-access").c_str()), 0);
  EXPECT_THAT(Leftovers(), ElementsAre());
  // The family was already copied and the directory restricted; sharing now
  // repairs the half-done restriction.
  EXPECT_TRUE(detail::LooksRestricted(dir_, kGid));
  ASSERT_TRUE(ShareSystemLog(log_));
  ExpectShared();
}

TEST_F(LogSwitchTest, LinksAreRemovedNeverFollowed) {
  std::string target_dir = (TempDir() / "elsewhere").string();
  ASSERT_TRUE(sys::MkdirAll(target_dir, 0700));
  testutil::WriteFileOrDie(target_dir + "/secret", "s");
  ASSERT_EQ(::chmod((target_dir + "/secret").c_str(), 0600), 0);
  ASSERT_EQ(::symlink(target_dir.c_str(), dir_.c_str()), 0);
  ASSERT_TRUE(EnsureSystemLogWritable(log_));
  EXPECT_EQ(StatOf(target_dir).mode, 0700u);
  EXPECT_EQ(std::filesystem::symlink_status(dir_).type(), std::filesystem::file_type::directory);

  ASSERT_EQ(::symlink((target_dir + "/secret").c_str(), At("runtime.jsonl.2").c_str()), 0);
  ASSERT_EQ(::symlink((target_dir + "/secret").c_str(), At("innocent").c_str()), 0);
  ASSERT_TRUE(RestrictSystemLog(log_, kGid));
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(At("runtime.jsonl.2"))));
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(At("innocent"))));
  EXPECT_EQ(StatOf(target_dir + "/secret").mode, 0600u);
  EXPECT_EQ(StatOf(target_dir + "/secret").gid, 0u);
}

TEST_F(LogSwitchTest, InspectionFindsWhatBreaksTheRestriction) {
  ASSERT_TRUE(EnsureSystemLogWritable(log_));
  ASSERT_TRUE(RestrictSystemLog(log_, kGid));
  ASSERT_EQ(::chmod(log_.c_str(), 0660), 0);
  ASSERT_EQ(::chmod(At("runtime.jsonl.lock").c_str(), 0640), 0);
  ASSERT_EQ(::chown(At("runtime.jsonl.lock").c_str(), 0, kGid), 0);
  testutil::WriteFileOrDie(At("stray"), "x");
  ASSERT_EQ(::chmod(At("stray").c_str(), 0604), 0);
  ASSERT_EQ(::chown(At("stray").c_str(), 65534, 0), 0);
  auto check = CheckRestrictedSystemLogACL(log_);
  EXPECT_FALSE(check.err);
  EXPECT_THAT(
      check.problems,
      ElementsAre(log_ + ": grants the log readers group 54321 rights 020 beyond reading",
                  At("runtime.jsonl.lock") + ": grants group 54321 access (040) to a log only "
                                             "root and the readers group may reach",
                  At("stray") + ": owned by uid 65534, not root",
                  At("stray") + ": grants others access (04) to a log only root and the "
                                "readers group may reach"));
}

// Runs `fn` in a child process with the given ids and no supplementary
// groups; returns what it wrote.
std::string RunAs(uid_t uid, gid_t gid, const std::function<std::string()>& fn) {
  int p[2];
  if (::pipe(p) != 0) return "pipe failed";
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(p[0]);
    std::string out;
    if (::setgroups(0, nullptr) != 0 || ::setresgid(gid, gid, gid) != 0 ||
        ::setresuid(uid, uid, uid) != 0) {
      out = "could not drop privileges";
    } else {
      out = fn();
    }
    (void)!::write(p[1], out.data(), out.size());
    ::_exit(0);
  }
  ::close(p[1]);
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(p[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  ::close(p[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return out;
}

TEST_F(LogSwitchTest, ReadersAndOutsidersOfARestrictedLog) {
  ASSERT_EQ(::chmod(TempDir().parent_path().c_str(), 0755), 0);
  ASSERT_EQ(::chmod(TempDir().c_str(), 0755), 0);
  ASSERT_TRUE(EnsureSystemLogWritable(log_));
  ASSERT_TRUE(RestrictSystemLog(log_, kGid));
  auto inspect = [this] {
    auto r = CheckRestrictedSystemLogACL(log_);
    std::string out = r.err ? "error: " + r.err->Message() : "ok";
    for (const auto& p : r.problems) out += "\n" + p;
    return out;
  };
  // A member of the readers group may inspect; the lock file's 0600 keeps
  // it from nothing it needs.
  EXPECT_EQ(RunAs(65534, kGid, inspect), "ok");
  EXPECT_EQ(RunAs(65534, kGid, [this] { return sys::ReadFile(log_) ? "read" : "x"; }), "read");
  EXPECT_EQ(RunAs(65534, kGid,
                  [this] {
                    return ::open(log_.c_str(), O_WRONLY | O_APPEND) < 0 && errno == EACCES
                               ? "denied"
                               : "open";
                  }),
            "denied");
  // An outsider cannot even list the directory, and is told so.
  EXPECT_EQ(RunAs(65534, 65534, inspect), "error: open " + dir_ + ": Permission denied");
}

}  // namespace
}  // namespace wispen::endpoint::logswitch
