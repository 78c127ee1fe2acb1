#include "runtimes/devin/cmd/cloud.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

#include "cmd/cloud/cloud.h"
#include "runtimes/catalog/catalog.h"

namespace wispen::cmd {
namespace {

namespace catalog = runtimes::catalog;

// `wispen cloud` holds each group once: the runtimes' own, named by their
// descriptors' cloud_command, beside the shared printers and setups; Devin's
// holds its pull.
TEST(DevinCloudCommand, CloudGroupsAreNamedOnceByTheirDescriptors) {
  auto cloud = NewCloudCommand();
  std::map<std::string, int> seen;
  for (const auto& c : cloud->Commands()) ++seen[c->Name()];
  for (const auto& [name, count] : seen) EXPECT_EQ(count, 1) << name;
  catalog::ForEach([&](const catalog::Descriptor& d) {
    if (d.cloud_command.empty()) return;
    EXPECT_EQ(seen[std::string(d.cloud_command)], 1) << d.id;
  });
  EXPECT_EQ(catalog::Describe(catalog::Runtime::kDevinCli).cloud_command, "devin");

  auto devin = NewDevinCloudCommand();
  ASSERT_EQ(devin->Commands().size(), 1u);
  const auto& pull = devin->Commands().front();
  EXPECT_EQ(pull->Name(), "pull");
  EXPECT_TRUE(pull->long_help.starts_with("Pull Devin Cloud (autonomous agent) telemetry"));
}

}  // namespace
}  // namespace wispen::cmd
