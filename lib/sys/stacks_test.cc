#include "lib/sys/stacks.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <future>
#include <string>
#include <thread>

namespace wispen::sys {
namespace {

// A named thread that waits until released, and its thread id.
class ParkedThread {
 public:
  explicit ParkedThread(const char* name) {
    thread_ = std::thread([this, name] {
      ::pthread_setname_np(::pthread_self(), name);
      tid_.store(static_cast<pid_t>(::syscall(SYS_gettid)));
      while (!release_.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    });
    while (tid_.load() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~ParkedThread() {
    release_.store(true);
    thread_.join();
  }
  pid_t tid() const { return tid_.load(); }

 private:
  std::atomic<pid_t> tid_{0};
  std::atomic<bool> release_{false};
  std::thread thread_;
};

// The block of one thread: from its heading to the next heading.
std::string ThreadBlock(const std::string& dump, const std::string& heading) {
  size_t at = dump.find(heading);
  if (at == std::string::npos) return "";
  size_t next = dump.find("\nthread ", at);
  return dump.substr(at, next == std::string::npos ? std::string::npos : next + 1 - at);
}

TEST(StacksTest, EveryThreadAnswersWithItsFramesAndTheHandlerIsRestored) {
  ParkedThread parked("stackparked");
  std::string dump = std::async(std::launch::async, [] {
                       return CaptureThreadStacks(" probe");
                     }).get();
  const std::string main_heading = "thread " + std::to_string(::getpid()) + " (";
  ASSERT_NE(dump.find(main_heading), std::string::npos) << dump;
  EXPECT_NE(ThreadBlock(dump, main_heading).find(") main:\n  "), std::string::npos) << dump;
  EXPECT_NE(dump.find(") probe:\n  "), std::string::npos) << dump;
  const std::string parked_block =
      ThreadBlock(dump, "thread " + std::to_string(parked.tid()) + " (stackparked):\n");
  ASSERT_FALSE(parked_block.empty()) << dump;
  EXPECT_EQ(parked_block.find("not captured"), std::string::npos) << parked_block;
  EXPECT_NE(parked_block.find(":\n  "), std::string::npos) << parked_block;

  struct sigaction now {};
  ASSERT_EQ(::sigaction(SIGRTMIN + 3, nullptr, &now), 0);
  EXPECT_EQ(now.sa_handler, SIG_DFL);
}

// A thread that blocks the capture's signal does not answer; the signal
// stays pending, so the handler stays installed rather than the default
// action, which would end the process when the thread unblocks it.
TEST(StacksTest, AThreadThatBlocksTheSignalIsReportedAndLaterEndsNothing) {
  std::atomic<pid_t> tid{0};
  std::atomic<bool> captured{false};
  std::atomic<bool> delivered{false};
  std::thread blocker([&] {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGRTMIN + 3);
    ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
    tid.store(static_cast<pid_t>(::syscall(SYS_gettid)));
    while (!captured.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ::pthread_sigmask(SIG_UNBLOCK, &set, nullptr);  // the pending signal arrives here
    delivered.store(true);
  });
  while (tid.load() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  const std::string dump = CaptureThreadStacks(" probe");
  captured.store(true);
  blocker.join();
  EXPECT_TRUE(delivered.load());
  const std::string block = ThreadBlock(dump, "thread " + std::to_string(tid.load()) + " (");
  EXPECT_NE(block.find("(stack not captured: the thread did not answer)"), std::string::npos) << dump;
  struct sigaction now {};
  ASSERT_EQ(::sigaction(SIGRTMIN + 3, nullptr, &now), 0);
  EXPECT_NE(now.sa_handler, SIG_DFL);
  // Leaves the process as the other tests expect it.
  signal(SIGRTMIN + 3, SIG_DFL);
}

TEST(StacksTest, TheDumpIsCutAtTheLimit) {
  EXPECT_EQ(CaptureThreadStacks(" probe", 10).size(), 10u);
}

TEST(StacksTest, DumpStacksAfterCallsTheSinkOnceFromItsTimerThread) {
  auto got = std::make_shared<std::promise<std::string>>();
  DumpStacksAfter(std::chrono::milliseconds(5),
                  [got](const std::string& dump) { got->set_value(dump); });
  auto future = got->get_future();
  ASSERT_EQ(future.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_NE(future.get().find(") timer:\n  "), std::string::npos);
}

}  // namespace
}  // namespace wispen::sys
