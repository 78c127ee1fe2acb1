#include "lib/context/context.h"

#include <gtest/gtest.h>

#include <thread>

namespace wispen::context {
namespace {

using std::chrono::milliseconds;

TEST(ContextTest, BackgroundNeverEnds) {
  Context bg = Context::Background();
  bg.Cancel();
  EXPECT_TRUE(bg.Err());
  EXPECT_FALSE(bg.Deadline());
  EXPECT_FALSE(bg.WaitFor(milliseconds(1)));
}

TEST(ContextTest, DeadlineAndCancelReachChildren) {
  Context past = Context::WithDeadline(Context::Background(), Clock::now() - milliseconds(1));
  ASSERT_FALSE(past.Err());
  EXPECT_TRUE(errors::Is(past.Err().error(), ErrDeadlineExceeded));
  EXPECT_EQ(past.Err().error().Message(), "context deadline exceeded");

  Context parent = Context::WithCancel(Context::Background());
  Context child = Context::WithTimeout(parent, std::chrono::hours(1));
  EXPECT_TRUE(child.Err());
  EXPECT_TRUE(child.Deadline());
  parent.Cancel();
  ASSERT_FALSE(child.Err());
  EXPECT_TRUE(errors::Is(child.Err().error(), ErrCanceled));

  // The nearer deadline of a parent bounds a child.
  Context soon = Context::WithDeadline(Context::Background(), Clock::now() - milliseconds(5));
  Context later = Context::WithTimeout(soon, std::chrono::hours(1));
  EXPECT_TRUE(errors::Is(later.Err().error(), ErrDeadlineExceeded));
  EXPECT_EQ(*later.Deadline(), *soon.Deadline());
}

TEST(ContextTest, WaitWakesOnCancelFromAnotherThread) {
  Context parent = Context::WithCancel(Context::Background());
  Context child = Context::WithCancel(parent);
  std::thread canceller([&] {
    std::this_thread::sleep_for(milliseconds(20));
    parent.Cancel();
  });
  EXPECT_TRUE(child.WaitFor(std::chrono::seconds(30)));
  canceller.join();
  EXPECT_TRUE(errors::Is(child.Err().error(), ErrCanceled));
}

TEST(ContextTest, ValuesReachDerivedContextsOnly) {
  static const int key_a = 0, key_b = 0;
  Context base = Context::Background();
  Context with = Context::WithValue(base, &key_a, std::make_shared<int>(7));
  Context child = Context::WithTimeout(with, std::chrono::hours(1));
  ASSERT_NE(child.Value(&key_a), nullptr);
  EXPECT_EQ(*std::static_pointer_cast<int>(child.Value(&key_a)), 7);
  EXPECT_EQ(child.Value(&key_b), nullptr);
  EXPECT_EQ(base.Value(&key_a), nullptr);
  Context inner = Context::WithValue(child, &key_a, std::make_shared<int>(8));
  EXPECT_EQ(*std::static_pointer_cast<int>(inner.Value(&key_a)), 8);
  child.Cancel();
  EXPECT_TRUE(inner.Done());
}

}  // namespace
}  // namespace wispen::context
