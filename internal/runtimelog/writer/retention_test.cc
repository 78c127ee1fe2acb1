#include "internal/runtimelog/writer/retention.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "lib/testutil/testutil.h"
#include "pkg/morvellanobserve/logfile/logfile.h"

namespace wispen::runtimelog::writer {
namespace {

using morvellanobserve::RotateRuntimeLog;
using morvellanobserve::RuntimeLogArchivePath;

class RetentionTest : public testutil::TempHomeTest {
 protected:
  void SetUp() override {
    TempHomeTest::SetUp();
    log_ = TempDir() / "runtime.jsonl";
  }
  // Appends a line as the writer does; with a guard, records it.
  void Append(const std::string& line, RetentionGuard* guard) {
    int fd = ::open(log_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, line.data(), line.size()), static_cast<ssize_t>(line.size()));
    if (guard) guard->Record(log_, 0, line, StatFd(fd));
    ::close(fd);
  }
  // Another writer's line followed by a rotation.
  void ForeignRotation(int i) {
    Append(fmt::format("{{\"other\":{}}}\n", i), nullptr);
    ASSERT_TRUE(RotateRuntimeLog(log_, 1, 50, 1));
  }
  fs::path log_;
};

TEST(GuardWindow, FollowsTheArchiveCount) {
  EXPECT_EQ(GuardWindow(3), 3);
  EXPECT_EQ(GuardWindow(0), 5);
  EXPECT_EQ(GuardWindow(-1), 5);
  EXPECT_EQ(GuardWindow(100), 5);
  EXPECT_EQ(LocalViewLogPaths("/l/r.jsonl").size(), 6u);
  EXPECT_EQ(RetainedLogPaths("/l/r.jsonl").back(), fs::path("/l/r.jsonl.50"));
  EXPECT_TRUE(RetainedPaths("", 5).empty());
}

TEST_F(RetentionTest, RetainedUntilRotatedPastTheLocalView) {
  RetentionGuard guard;
  for (int i = 0; i < 3; ++i) Append(fmt::format("{{\"own\":{}}}\n", i), &guard);
  EXPECT_EQ(guard.Written(), 3);
  EXPECT_EQ(guard.Retained(), 3);
  for (int r = 1; r <= 5; ++r) {
    ForeignRotation(r);
    EXPECT_EQ(guard.Retained(), 3) << "after rotation " << r;
  }
  // The run's lines now sit in archive 5: the next rotation would drop them.
  auto discard = guard.RotationWouldDiscardOwnOutput(log_, 0);
  ASSERT_TRUE(discard);
  EXPECT_TRUE(*discard);
  Append("{\"x\":1}\n", nullptr);
  auto check = CheckRetention(&guard, log_, 1, 0, 10);
  ASSERT_FALSE(check);
  EXPECT_TRUE(errors::Is(check.error(), ErrLocalViewFull));
  EXPECT_EQ(check.error().Message(),
            "the runtime log's local view is full of this run's own output");
  // Not due: no refusal. No guard: no refusal.
  EXPECT_TRUE(CheckRetention(&guard, log_, 1 << 20, 0, 10));
  EXPECT_TRUE(CheckRetention(nullptr, log_, 1, 0, 10));

  ASSERT_TRUE(RotateRuntimeLog(log_, 1, 50, 1));
  EXPECT_EQ(guard.Retained(), 0);
  EXPECT_EQ(guard.Written(), 3);
}

TEST_F(RetentionTest, RotationStartsANewSegment) {
  RetentionGuard guard;
  Append("{\"own\":1}\n", &guard);
  ForeignRotation(1);
  Append("{\"own\":2}\n", &guard);
  Append("{\"own\":3}\n", &guard);
  for (int r = 2; r <= 6; ++r) ForeignRotation(r);
  // The first segment went to archive 6, the second is in archive 5.
  EXPECT_EQ(guard.Written(), 3);
  EXPECT_EQ(guard.Retained(), 2);
}

TEST_F(RetentionTest, SameBytesInAnotherFileDoNotCount) {
  RetentionGuard guard;
  Append("{\"own\":1}\n", &guard);
  for (int r = 1; r <= 5; ++r) ForeignRotation(r);
  fs::path a5 = RuntimeLogArchivePath(log_, 5);
  std::string bytes = testutil::ReadFileOrDie(a5);
  // A copy made while the original still exists, so the inode differs.
  testutil::WriteFileOrDie(TempDir() / "copy", bytes);
  fs::rename(TempDir() / "copy", a5);
  auto discard = guard.RotationWouldDiscardOwnOutput(log_, 0);
  ASSERT_TRUE(discard);
  EXPECT_FALSE(*discard);
  EXPECT_EQ(guard.Retained(), 0);
}

TEST_F(RetentionTest, UnreadableStatusCountsWhole) {
  RetentionGuard guard;
  guard.Record(log_, 0, "line\n", errors::New("stat failed"));
  guard.Record(log_, 0, "line\n", errors::New("stat failed"));
  EXPECT_EQ(guard.Written(), 2);
  EXPECT_EQ(guard.Retained(), 2);
  RetentionGuard empty;
  EXPECT_EQ(empty.Retained(), 0);
  auto none = empty.RotationWouldDiscardOwnOutput(log_, 0);
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
}

}  // namespace
}  // namespace wispen::runtimelog::writer
