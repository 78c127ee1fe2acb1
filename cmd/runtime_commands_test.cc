#include "cmd/runtime_commands.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "cmd/commands.h"
#include "cmd/runtime_command_row.h"
#include "lib/testutil/testutil.h"
#include "runtimes/catalog/catalog.h"

namespace wispen::cmd {
namespace {

namespace catalog = runtimes::catalog;

std::vector<std::string> ChildNames(const cli::Command& c) {
  std::vector<std::string> names;
  for (const auto& child : c.Commands()) names.push_back(child->Name());
  return names;
}

// A discovery status as an integration's discovery reports it.
struct FakeStatus {
  bool LastEventObserved = false;
  std::string Message;
};
FakeStatus FakeGetStatus(const std::string& log_path) {
  return {log_path == "/seen.jsonl", "read " + log_path};
}

TEST(RuntimeCommandsTest, RowHelpers) {
  for (size_t i = 0; i < catalog::kRuntimeCount; ++i) {
    const auto r = static_cast<catalog::Runtime>(i);
    EXPECT_TRUE(RowDescriptor(r) == catalog::Describe(r)) << catalog::Describe(r).sync_command;
  }
  static_assert(!RowDescriptor(catalog::Runtime::kCursor).sync_command.empty());
  const IntegrationCheck seen = CheckDiscoveredStatus<FakeGetStatus>("/seen.jsonl");
  EXPECT_TRUE(seen.observed);
  EXPECT_EQ(seen.message, "read /seen.jsonl");
  const IntegrationCheck unseen = CheckDiscoveredStatus<FakeGetStatus>("/other.jsonl");
  EXPECT_FALSE(unseen.observed);
  EXPECT_EQ(unseen.message, "read /other.jsonl");
}

// Each group the table gives carries the word the runtime's descriptor names
// for it, and a runtime whose descriptor names a word has its group: a group
// missing from the table, or one the descriptor does not name, would be
// dropped from the tree without a word.
TEST(RuntimeCommandsTest, GroupsAgreeWithDescriptors) {
  for (size_t i = 0; i < catalog::kRuntimeCount; ++i) {
    const auto r = static_cast<catalog::Runtime>(i);
    const catalog::Descriptor& d = catalog::Describe(r);
    const RuntimeCommands commands = CommandsOf(r);
    SCOPED_TRACE(std::string(d.id));

    EXPECT_EQ(commands.endpoint_group != nullptr, !d.sync_command.empty());
    if (commands.endpoint_group) {
      EXPECT_EQ(commands.endpoint_group()->Name(), d.sync_command);
    }

    EXPECT_EQ(commands.cloud_group != nullptr, !d.cloud_command.empty());
    if (commands.cloud_group) {
      EXPECT_EQ(commands.cloud_group()->Name(), d.cloud_command);
    }

    EXPECT_EQ(commands.register_integration != nullptr, !d.integration_command.empty());
    if (commands.register_integration) {
      cli::Command integrations("integrations", "");
      commands.register_integration(integrations);
      EXPECT_EQ(ChildNames(integrations),
                std::vector<std::string>{std::string(d.integration_command)});
    }
    // A check is a stage of an integration the user can also run alone.
    if (commands.check_integration) {
      EXPECT_NE(commands.register_integration, nullptr);
    }
  }
}

// A row's examples are of its own commands: each path runs through one of
// the groups its descriptor names, so that an example cannot land on a
// command of another runtime or of the shared tree.
TEST(RuntimeCommandsTest, ExamplesNameTheRuntimesOwnGroups) {
  size_t rows_with_examples = 0;
  for (size_t i = 0; i < catalog::kRuntimeCount; ++i) {
    const auto r = static_cast<catalog::Runtime>(i);
    const catalog::Descriptor& d = catalog::Describe(r);
    SCOPED_TRACE(std::string(d.id));
    const RuntimeCommands& commands = CommandsOf(r);
    if (!commands.examples.empty()) ++rows_with_examples;
    for (const HelpExample& e : commands.examples) {
      const bool own_endpoint = e.path[0] == "endpoint" && !d.sync_command.empty() &&
                                e.path[1] == d.sync_command && commands.endpoint_group;
      const bool own_cloud = e.path[0] == "cloud" && !d.cloud_command.empty() &&
                             e.path[1] == d.cloud_command && commands.cloud_group;
      const bool own_integration = e.path[0] == "endpoint" && e.path[1] == "integrations" &&
                                   !d.integration_command.empty() &&
                                   e.path[2] == d.integration_command &&
                                   commands.register_integration;
      EXPECT_TRUE(own_endpoint || own_cloud || own_integration)
          << e.path[0] << " " << e.path[1] << " " << e.path[2];
      EXPECT_FALSE(e.text.empty());
    }
  }
  EXPECT_GT(rows_with_examples, 0u);
}

// The assembled tree hangs every runtime's integration group, with the
// commands each had before the groups moved into the runtimes' folders.
TEST(RuntimeCommandsTest, IntegrationGroupsInTree) {
  std::unique_ptr<cli::Command> endpoint = NewEndpointCommand();
  const cli::Command* integrations = endpoint->FindChild("integrations");
  ASSERT_NE(integrations, nullptr);
  struct Case {
    catalog::Runtime runtime;
    std::vector<std::string> children;
  } cases[] = {
      {catalog::Runtime::kClaudeCowork, {"print-config", "setup", "status", "validate"}},
      {catalog::Runtime::kOpenClaw, {"print-config", "status", "validate", "sessions"}},
      {catalog::Runtime::kVSCode, {"print-config", "setup", "status", "validate"}},
  };
  for (const Case& k : cases) {
    const std::string_view word = catalog::Describe(k.runtime).integration_command;
    SCOPED_TRACE(std::string(word));
    const cli::Command* group = integrations->FindChild(word);
    ASSERT_NE(group, nullptr);
    EXPECT_EQ(ChildNames(*group), k.children);
  }
}

// The stages of `integrations validate --all` before any event arrived: one
// for each runtime with a check, not yet observed, with its status message.
class RuntimeIntegrationCheckTest : public testutil::TempHomeTest {};

TEST_F(RuntimeIntegrationCheckTest, NothingObservedWithoutEvents) {
  const std::string log = (TempDir() / "runtime.jsonl").string();
  std::vector<std::string> checked;
  for (size_t i = 0; i < catalog::kRuntimeCount; ++i) {
    const auto r = static_cast<catalog::Runtime>(i);
    if (auto check = CommandsOf(r).check_integration) {
      const IntegrationCheck seen = check(log);
      EXPECT_FALSE(seen.observed);
      EXPECT_FALSE(seen.message.empty());
      checked.emplace_back(catalog::Describe(r).integration_command);
    }
  }
  EXPECT_EQ(
      checked,
      (std::vector<std::string>{
          std::string(catalog::Describe(catalog::Runtime::kOpenClaw).integration_command),
          std::string(catalog::Describe(catalog::Runtime::kClaudeCowork).integration_command)}));
}

}  // namespace
}  // namespace wispen::cmd
