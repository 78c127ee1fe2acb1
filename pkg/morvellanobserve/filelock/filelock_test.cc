#include "pkg/morvellanobserve/filelock/filelock.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <thread>

#include "lib/testutil/testutil.h"

extern char** environ;

namespace wispen::morvellanobserve::filelock {
namespace {

using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

class FilelockTest : public testutil::TempHomeTest {
 protected:
  void SetUp() override {
    TempHomeTest::SetUp();
    path_ = (TempDir() / "state.lock").string();
    a_ = Open();
    b_ = Open();
  }
  void TearDown() override {
    for (int fd : {a_, b_}) {
      if (fd >= 0) ::close(fd);
    }
    TempHomeTest::TearDown();
  }
  int Open() { return ::open(path_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600); }

  std::string path_;
  int a_ = -1;
  int b_ = -1;
};

TEST_F(FilelockTest, ExclusiveAndSharedExcludeAsExpected) {
  auto ex = Exclusive(a_);
  ASSERT_TRUE(ex);
  // A second open of the same file in this process is another holder.
  auto again = TryExclusive(b_);
  ASSERT_FALSE(again);
  EXPECT_TRUE(IsContention(again.error()));
  ASSERT_TRUE(ex->Release());
  ASSERT_TRUE(ex->released());

  auto sh1 = Shared(a_);
  ASSERT_TRUE(sh1);
  auto sh2 = SharedContext(context::Context::Background(), b_);
  ASSERT_TRUE(sh2) << sh2.error().Message();
  ASSERT_TRUE(sh2->Release());
  auto blocked = TryExclusive(b_);
  ASSERT_FALSE(blocked);
  EXPECT_TRUE(IsContention(blocked.error()));
  ASSERT_TRUE(sh1->Release());
  auto free_now = TryExclusive(b_);
  ASSERT_TRUE(free_now);
  EXPECT_EQ(free_now->fd(), b_);
}

TEST_F(FilelockTest, ReleaseTwiceUnlocksOnce) {
  auto first = Exclusive(a_);
  ASSERT_TRUE(first);
  ASSERT_TRUE(first->Release());
  // Another holder takes the file; a second Release of the first lock must
  // not touch the file again.
  auto second = Exclusive(a_);
  ASSERT_TRUE(second);
  ASSERT_TRUE(first->Release());
  EXPECT_TRUE(IsContention(TryExclusive(b_).error()));
  Lock none;
  EXPECT_TRUE(none.Release());
}

TEST_F(FilelockTest, NoFileIsInvalidArgument) {
  context::Context ended = context::Context::WithCancel(context::Context::Background());
  ended.Cancel();
  for (auto r : {Exclusive(-1), Shared(-1), TryExclusive(-1), ExclusiveContext(ended, -1),
                 SharedContext(ended, -1)}) {
    ASSERT_FALSE(r);
    EXPECT_EQ(errors::ErrnoOf(r.error()), EINVAL);
  }
}

TEST_F(FilelockTest, EndedContextFailsWithoutTrying) {
  context::Context ended = context::Context::WithCancel(context::Context::Background());
  ended.Cancel();
  auto r = ExclusiveContext(ended, a_);
  ASSERT_FALSE(r);
  EXPECT_TRUE(errors::Is(r.error(), context::ErrCanceled));
  // The file was never locked.
  EXPECT_TRUE(TryExclusive(b_));
}

TEST_F(FilelockTest, ContextLockWaitsForTheHolder) {
  auto held = Exclusive(a_);
  ASSERT_TRUE(held);
  std::thread releaser([&] {
    std::this_thread::sleep_for(milliseconds(50));
    (void)held->Release();
  });
  auto r = ExclusiveContext(
      context::Context::WithTimeout(context::Context::Background(), std::chrono::seconds(30)), b_);
  releaser.join();
  ASSERT_TRUE(r) << r.error().Message();
}

TEST_F(FilelockTest, CancelEndsTheWait) {
  auto held = Exclusive(a_);
  ASSERT_TRUE(held);
  context::Context ctx = context::Context::WithCancel(context::Context::Background());
  std::thread canceller([&] {
    std::this_thread::sleep_for(milliseconds(30));
    ctx.Cancel();
  });
  auto r = SharedContext(ctx, b_);
  canceller.join();
  ASSERT_FALSE(r);
  EXPECT_TRUE(errors::Is(r.error(), context::ErrCanceled));
}

// util-linux flock(1) and our locks exclude each other.
TEST_F(FilelockTest, HeldByFlockCommand) {
  if (::access("/usr/bin/flock", X_OK) != 0) GTEST_FAIL() << "util-linux flock is not installed";
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attr, 0);
  std::string file = path_;
  const char* argv[] = {"flock", "-x", file.c_str(), "sleep", "5", nullptr};
  pid_t pid = 0;
  int rc = ::posix_spawnp(&pid, "flock", nullptr, &attr, const_cast<char**>(argv), environ);
  posix_spawnattr_destroy(&attr);
  ASSERT_EQ(rc, 0);
  struct Reaper {
    pid_t pid;
    ~Reaper() {
      ::kill(-pid, SIGKILL);  // the flock process and its sleep share this group
      int status;
      ::waitpid(pid, &status, 0);
    }
  } reaper{pid};

  // Wait until flock holds the file.
  bool held = false;
  for (auto until = Clock::now() + std::chrono::seconds(4); Clock::now() < until;) {
    auto probe = TryExclusive(a_);
    if (!probe && IsContention(probe.error())) {
      held = true;
      break;
    }
    if (probe) (void)probe->Release();
    std::this_thread::sleep_for(milliseconds(5));
  }
  ASSERT_TRUE(held) << "flock never took the lock";

  auto start = Clock::now();
  auto once = TryExclusive(b_);
  auto once_took = Clock::now() - start;
  ASSERT_FALSE(once);
  EXPECT_TRUE(IsContention(once.error()));
  EXPECT_LT(once_took, std::chrono::seconds(1));

  const auto deadline = milliseconds(300);
  start = Clock::now();
  auto waited =
      ExclusiveContext(context::Context::WithTimeout(context::Context::Background(), deadline), b_);
  auto waited_took = Clock::now() - start;
  ASSERT_FALSE(waited);
  EXPECT_TRUE(errors::Is(waited.error(), context::ErrDeadlineExceeded));
  EXPECT_GE(waited_took, deadline);
}

}  // namespace
}  // namespace wispen::morvellanobserve::filelock
