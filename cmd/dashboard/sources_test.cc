#include <gtest/gtest.h>

#include <filesystem>

#include "cmd/dashboard/hook_source.h"
#include "internal/endpoint/dashboard/inventory_views.h"
#include "lib/testutil/testutil.h"

namespace wispen::cmd {
namespace {

namespace fs = std::filesystem;

class DashboardSourcesTest : public testutil::TempHomeTest {};

TEST_F(DashboardSourcesTest, MemoryViewReadsTheLearningStore) {
  namespace dash = endpoint::dashboard;
  testutil::Override open{dash::OpenLearningStore, openDashboardLearningStore};
  const fs::path log = UserBaseDir() / "logs" / "runtime.jsonl";
  // No store yet: an empty one, and nothing created by reading.
  auto empty = dash::ReadMemory(log, dash::MemoryListFilter{});
  ASSERT_TRUE(empty) << empty.error().Message();
  EXPECT_EQ(empty->status.evaluations, 0);
  EXPECT_TRUE(empty->candidates.empty());
  EXPECT_FALSE(fs::exists(UserBaseDir() / "memory.db"));
  // A filter the store refuses comes back as the view's filter error.
  dash::MemoryListFilter bad;
  bad.kind = "nonsense";
  auto refused = dash::ReadMemory(log, bad);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(errors::Is(refused.error(), dash::ErrLearningFilter)) << refused.error().Message();
}

}  // namespace
}  // namespace wispen::cmd
