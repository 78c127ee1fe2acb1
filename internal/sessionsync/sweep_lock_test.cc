#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <fstream>
#include <thread>

#include "internal/sessionsync/sessionsync.h"
#include "lib/testutil/testutil.h"

namespace wispen::sessionsync {
namespace {

struct Opts {
  int n = 0;
};
struct Sum {
  int runs = 0;
};

// Holds the lock with util-linux flock(1) in a child process until killed.
class FlockHolder {
 public:
  explicit FlockHolder(const std::string& path, const std::string& ready) {
    pid_ = ::fork();
    if (pid_ == 0) {
      ::setpgid(0, 0);
      std::string cmd = "touch '" + ready + "'; sleep 30";
      ::execlp("flock", "flock", "--exclusive", path.c_str(), "sh", "-c", cmd.c_str(),
               static_cast<char*>(nullptr));
      ::_exit(127);
    }
    for (int i = 0; i < 500 && !std::filesystem::exists(ready); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  ~FlockHolder() {
    ::kill(-pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }

 private:
  pid_t pid_ = -1;
};

class SweepLockTest : public testutil::TempHomeTest {};

TEST_F(SweepLockTest, CreatesPrivateLockAndRunsCollector) {
  const auto state = UserBaseDir() / "state";
  std::function<Collected<Sum>(const Opts&)> collect = [](const Opts& o) {
    Collected<Sum> c;
    c.summary.runs = o.n;
    c.error = Error("collector failed");
    return c;
  };
  auto got =
      CollectUnderSweepLock<Opts, Sum>(true, true, std::chrono::milliseconds(0), collect, Opts{3});
  EXPECT_FALSE(got.not_run);
  EXPECT_EQ(got.summary.runs, 3);
  ASSERT_TRUE(got.error);
  EXPECT_EQ(got.error->Message(), "collector failed");
  struct stat st;
  ASSERT_EQ(::stat(state.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat((state / "session-sweep.lock").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // Released after the failed collector: it can be taken again at once.
  EXPECT_TRUE(AcquireEndpointSweepLock(true, std::chrono::milliseconds(0)));
}

TEST_F(SweepLockTest, HeldByFlockReportsAlreadyRunning) {
  const std::string path = DefaultEndpointSweepLockPath(true);
  ASSERT_TRUE(sys::MkdirAll(std::filesystem::path(path).parent_path(), 0700));
  FlockHolder holder(path, (TempDir() / "ready").string());
  ASSERT_TRUE(std::filesystem::exists(TempDir() / "ready"));

  int calls = 0;
  std::function<Collected<Sum>(const Opts&)> collect = [&](const Opts&) {
    ++calls;
    return Collected<Sum>{Sum{1}, std::nullopt};
  };
  for (auto wait : {std::chrono::milliseconds(0), std::chrono::milliseconds(50)}) {
    auto got = CollectUnderSweepLock<Opts, Sum>(true, true, wait, collect, Opts{});
    EXPECT_TRUE(got.not_run);
    ASSERT_TRUE(got.error);
    EXPECT_EQ(got.error->Message(),
              "another session sync is already running; its cursors carry over to the next run");
    EXPECT_TRUE(errors::Is(*got.error, ErrSweepRunning));
    EXPECT_EQ(got.summary.runs, 0);
  }
  EXPECT_EQ(calls, 0);
  // A print-only run takes no lock and runs.
  auto print =
      CollectUnderSweepLock<Opts, Sum>(false, true, std::chrono::milliseconds(0), collect, Opts{});
  EXPECT_FALSE(print.not_run);
  EXPECT_EQ(calls, 1);
  // The system-mode lock is a separate file.
  EXPECT_TRUE(AcquireEndpointSweepLock(false, std::chrono::milliseconds(0)));
}

TEST_F(SweepLockTest, UnusableFolderIsReported) {
  testutil::WriteFileOrDie(UserBaseDir() / "state", "a file, not a folder");
  auto got = AcquireEndpointSweepLock(true, std::chrono::milliseconds(0));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message().rfind("could not create the session sync lock directory: ", 0),
            0u);
  Error denied = errors::Wrap(sys::ErrnoError(EACCES, "mkdir", "/x"), "could not create");
  EXPECT_EQ(WithSystemPrivilegeHint(denied, false).Message(),
            "could not create: mkdir /x: Permission denied\nthis changes the system-mode install "
            "and needs elevated privileges; run this as root (for example with sudo)");
  EXPECT_TRUE(errors::Is(WithSystemPrivilegeHint(denied, false), sys::ErrPermission));
  EXPECT_EQ(WithSystemPrivilegeHint(denied, true).Message(), denied.Message());
}

}  // namespace
}  // namespace wispen::sessionsync
