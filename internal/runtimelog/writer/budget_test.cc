#include "internal/runtimelog/writer/budget.h"

#include <gtest/gtest.h>

namespace wispen::runtimelog::writer {
namespace {

constexpr int64_t kMiB = 1 << 20;

TEST(Budget, ChildrenDrawOnTheirParent) {
  auto parent = NewBudget(24 * kMiB);
  auto first = parent->Sub(12 * kMiB);
  EXPECT_TRUE(first->Reserve(12 * kMiB));
  EXPECT_FALSE(first->Reserve(1));  // refused by the child itself
  EXPECT_TRUE(first->Refused());
  EXPECT_FALSE(parent->Refused());
  EXPECT_EQ(parent->Used(), 12 * kMiB);

  auto second = parent->Sub(12 * kMiB);
  EXPECT_TRUE(second->Reserve(12 * kMiB));
  auto third = parent->Sub(12 * kMiB);
  EXPECT_FALSE(third->Reserve(1));  // refused by the parent
  EXPECT_TRUE(third->Refused());
  EXPECT_TRUE(parent->Refused());
  EXPECT_EQ(third->Used(), 0);
  EXPECT_EQ(parent->Used(), 24 * kMiB);
  EXPECT_EQ(parent->Remaining(), 0);

  second->Release(kMiB);
  EXPECT_EQ(second->Used(), 11 * kMiB);
  EXPECT_EQ(parent->Used(), 23 * kMiB);
}

TEST(Budget, ZeroLimitAndTheWriterError) {
  auto b = NewBudget(0);
  EXPECT_TRUE(b->Reserve(0));
  auto err = ChargeBudget(b.get(), 1);
  ASSERT_FALSE(err);
  EXPECT_TRUE(errors::Is(err.error(), ErrBudgetExceeded));
  EXPECT_EQ(err.error().Message(), "the byte budget for this backfill is spent");
  EXPECT_EQ(b->Remaining(), 0);
  EXPECT_TRUE(ChargeBudget(nullptr, 1 << 30));

  auto hundred = NewBudget(100);
  auto over = ChargeBudget(hundred.get(), 120);
  ASSERT_FALSE(over);
  EXPECT_TRUE(errors::Is(over.error(), ErrBudgetExceeded));
  EXPECT_EQ(hundred->Used(), 0);
  EXPECT_TRUE(hundred->Refused());
  EXPECT_EQ(hundred->Remaining(), 100);
}

}  // namespace
}  // namespace wispen::runtimelog::writer
