#include "lib/sys/mapped.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>

#include <csignal>
#include <string>

#include "lib/testutil/testutil.h"

namespace wispen::sys {
namespace {

constexpr size_t kPage = 4096;

class MappedRangeTest : public testutil::TempHomeTest {
 protected:
  // A file of `size` bytes, each its offset's low byte, open for reading.
  int OpenFileOf(size_t size, const char* name = "mapped.bin") {
    std::string text(size, '\0');
    for (size_t i = 0; i < size; ++i) text[i] = static_cast<char>(i * 7 + 1);
    path_ = (TempDir() / name).string();
    testutil::WriteFileOrDie(path_, text);
    contents_ = text;
    const int fd = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
    EXPECT_GE(fd, 0);
    return fd;
  }
  void Truncate(size_t size) { ASSERT_EQ(::truncate(path_.c_str(), static_cast<off_t>(size)), 0); }

  std::string path_;
  std::string contents_;
};

volatile sig_atomic_t g_mapped_test_bus = 0;
void CountMappedTestBus(int) { g_mapped_test_bus = g_mapped_test_bus + 1; }

// What a read of the view sums, through a volatile so that it is made.
uint64_t SumOf(std::string_view bytes) {
  const volatile char* p = bytes.data();
  uint64_t sum = 0;
  for (size_t i = 0; i < bytes.size(); ++i) sum += static_cast<unsigned char>(p[i]);
  return sum;
}

TEST_F(MappedRangeTest, GivesTheBytesFromAnyOffset) {
  const int fd = OpenFileOf(3 * kPage + 100);
  struct Row {
    int64_t offset;
    size_t length;
  };
  for (const Row& r : {Row{0, 3 * kPage + 100}, Row{1, 10}, Row{kPage - 1, 2},
                       Row{kPage, kPage}, Row{2 * kPage + 7, kPage + 93}}) {
    auto view = MappedRange::Map(fd, r.offset, r.length);
    ASSERT_TRUE(view) << r.offset;
    std::string copy;
    copy.reserve(r.length);
    EXPECT_TRUE(view->Read([&] { copy.append(view->bytes()); }));
    EXPECT_EQ(copy, contents_.substr(static_cast<size_t>(r.offset), r.length)) << r.offset;
  }
  EXPECT_FALSE(MappedRange::Map(fd, 0, 0));
  EXPECT_FALSE(MappedRange::Map(-1, 0, 10));
  ::close(fd);
}

TEST_F(MappedRangeTest, AReadPastACutFileFailsAndTheHandlerIsRestored) {
  const int fd = OpenFileOf(4 * kPage);
  struct sigaction mine {}, seen {};
  mine.sa_handler = CountMappedTestBus;
  sigemptyset(&mine.sa_mask);
  struct sigaction before {};
  ASSERT_EQ(::sigaction(SIGBUS, &mine, &before), 0);
  {
    auto view = MappedRange::Map(fd, 100, 4 * kPage - 100);
    ASSERT_TRUE(view);
    auto moved = std::move(*view);  // the moved view keeps the mapping
    Truncate(kPage + 10);
    const std::string_view bytes = moved.bytes();
    uint64_t sum = 0;
    // The first page is still there; the third is past the file's end.
    EXPECT_TRUE(moved.Read([&] { sum = SumOf(bytes.substr(0, kPage - 100)); }));
    EXPECT_EQ(sum, SumOf(contents_.substr(100, kPage - 100)));
    EXPECT_FALSE(moved.Read([&] { sum = SumOf(bytes.substr(2 * kPage, 10)); }));
    // Twice, and a guarded read inside another: each fails alone.
    EXPECT_FALSE(moved.Read([&] { sum = SumOf(bytes.substr(3 * kPage, 10)); }));
    bool inner = true;
    EXPECT_TRUE(moved.Read([&] {
      inner = moved.Read([&] { sum = SumOf(bytes.substr(2 * kPage + 5, 1)); });
    }));
    EXPECT_FALSE(inner);
    // A fault of this view inside a read of another abandons both.
    const int whole_fd = OpenFileOf(kPage, "whole.bin");
    auto whole = MappedRange::Map(whole_fd, 0, kPage);
    ASSERT_TRUE(whole);
    bool reached = false;
    EXPECT_FALSE(moved.Read([&] {
      (void)whole->Read([&] { sum = SumOf(bytes.substr(2 * kPage, 1)); });
      reached = true;
    }));
    EXPECT_FALSE(reached);
    EXPECT_TRUE(whole->Read([&] { sum = SumOf(whole->bytes()); }));
    ::close(whole_fd);
    EXPECT_EQ(g_mapped_test_bus, 0);
    // Another process's SIGBUS goes to the handler from before the view.
    ::raise(SIGBUS);
    EXPECT_EQ(g_mapped_test_bus, 1);
  }
  ASSERT_EQ(::sigaction(SIGBUS, &before, &seen), 0);
  EXPECT_EQ(seen.sa_handler, &CountMappedTestBus);
  ::close(fd);
}

// A SIGBUS that was ignored before the view, sent by another process,
// stays ignored, and the view's guard still catches a read past the cut.
TEST_F(MappedRangeTest, AnIgnoredSignalStaysIgnoredAndTheGuardStays) {
  const int fd = OpenFileOf(3 * kPage);
  struct sigaction ignore {}, before {}, seen {};
  ignore.sa_handler = SIG_IGN;
  ignore.sa_flags = SA_SIGINFO;  // the flags name no function for SIG_IGN
  sigemptyset(&ignore.sa_mask);
  ASSERT_EQ(::sigaction(SIGBUS, &ignore, &before), 0);
  {
    auto view = MappedRange::Map(fd, 0, 3 * kPage);
    ASSERT_TRUE(view);
    Truncate(kPage);
    ::raise(SIGBUS);
    ::raise(SIGBUS);
    const std::string_view bytes = view->bytes();
    uint64_t sum = 0;
    EXPECT_FALSE(view->Read([&] { sum = SumOf(bytes.substr(2 * kPage, 1)); }));
    EXPECT_TRUE(view->Read([&] { sum = SumOf(bytes.substr(0, 10)); }));
  }
  ASSERT_EQ(::sigaction(SIGBUS, &before, &seen), 0);
  EXPECT_EQ(seen.sa_handler, SIG_IGN);
  ::close(fd);
}

// A fault outside a guarded read, or of memory other than the view, keeps
// the default action: the process ends with SIGBUS.
TEST_F(MappedRangeTest, OtherFaultsKeepTheDefaultAction) {
  const int fd = OpenFileOf(3 * kPage);
  auto view = MappedRange::Map(fd, 0, 3 * kPage);
  ASSERT_TRUE(view);
  const int other_fd = OpenFileOf(3 * kPage, "other.bin");
  void* other = ::mmap(nullptr, 3 * kPage, PROT_READ, MAP_PRIVATE, other_fd, 0);
  ASSERT_NE(other, MAP_FAILED);
  Truncate(kPage);  // the other file is cut; the view's is whole
  const std::string_view other_bytes(static_cast<const char*>(other), 3 * kPage);
  auto no_core = [] {
    struct rlimit none {};
    ::setrlimit(RLIMIT_CORE, &none);
  };
  EXPECT_EXIT(
      {
        no_core();
        SumOf(other_bytes.substr(2 * kPage, 1));
      },
      ::testing::KilledBySignal(SIGBUS), "");
  EXPECT_EXIT(
      {
        no_core();
        (void)view->Read([&] { SumOf(other_bytes.substr(2 * kPage, 1)); });
      },
      ::testing::KilledBySignal(SIGBUS), "");
  EXPECT_EXIT(
      {
        no_core();
        ::raise(SIGBUS);
      },
      ::testing::KilledBySignal(SIGBUS), "");
  ::munmap(other, 3 * kPage);
  ::close(other_fd);
  ::close(fd);
}

}  // namespace
}  // namespace wispen::sys
