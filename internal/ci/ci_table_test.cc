#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>

#include "internal/ci/ci_row.h"
#include "internal/ci/harness.h"
#include "lib/testutil/testutil.h"
#include "runtimes/catalog/catalog.h"

namespace wispen::ci {
namespace {

namespace catalog = runtimes::catalog;

class CITableTest : public testutil::TempHomeTest {
 protected:
  void SetUp() override {
    TempHomeTest::SetUp();
    SetEnv("OTEL_LOG_RAW_API_BODIES", std::nullopt);
  }
};

// Every runtime a CI job can record has a row that configures it, and no
// other runtime has one.
TEST_F(CITableTest, RowExactlyWhereCIRecordsTheRuntime) {
  int rows = 0;
  catalog::ForEach([&](const catalog::Descriptor& d) {
    const CIRow* row = CIRowOf(d.runtime);
    EXPECT_EQ(row != nullptr, HasCIRow(d)) << d.id;
    if (row) {
      ++rows;
      EXPECT_NE(row->configure, nullptr) << d.id;
    }
  });
  EXPECT_GT(rows, 0);
}

// The job keeps model context when the environment asks for raw API bodies.
TEST_F(CITableTest, CapturesModelContextFollowsTheEnvironment) {
  struct Case {
    std::optional<std::string> value;
    bool want;
  } cases[] = {{std::nullopt, false}, {"", false}, {"0", false}, {" TRUE ", true}, {"1", true}};
  for (const Case& c : cases) {
    SetEnv("OTEL_LOG_RAW_API_BODIES", c.value);
    EXPECT_EQ(CapturesModelContext(), c.want) << c.value.value_or("(unset)");
  }
}

// A row that cannot write its configuration fails the whole configuration.
TEST_F(CITableTest, AConfigurationFolderThatCannotBeWrittenIsAnError) {
  const std::string base = (TempDir() / "base").string();
  testutil::WriteFileOrDie(base, "not a folder");
  auto cfg = BuildHarnessConfig({}, "codex", "http://127.0.0.1:4317", base, std::nullopt);
  EXPECT_FALSE(cfg);
  EXPECT_FALSE(std::filesystem::is_directory(base));
}

}  // namespace
}  // namespace wispen::ci
