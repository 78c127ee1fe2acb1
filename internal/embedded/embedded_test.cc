#include "internal/embedded/embedded.h"

#include <gtest/gtest.h>

#include "lib/testutil/testutil.h"

namespace wispen::embedded {
namespace {

TEST(Embedded, HookHandlerBytesEqualTheBuiltHandler) {
  std::string built = testutil::ReadFileOrDie(WISPEN_HOOKS_BINARY);
  ASSERT_GT(built.size(), 1000u);
  EXPECT_EQ(built.substr(0, 4), "\x7f" "ELF");
  EXPECT_TRUE(HookHandlerBytes() == built);
}

}  // namespace
}  // namespace wispen::embedded
