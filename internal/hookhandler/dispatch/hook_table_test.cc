#include <gtest/gtest.h>

#include <algorithm>
#include <utility>
#include <vector>

#include "internal/hookhandler/dispatch/dispatch.h"
#include "internal/hookhandler/dispatch/hook_row.h"
#include "runtimes/catalog/catalog.h"

namespace wispen::hookhandler::dispatch {
namespace {

namespace catalog = runtimes::catalog;
using catalog::Runtime;

// Every runtime whose channels run wispen-hooks has a row, and no other.
TEST(HookTable, RowExactlyWhereTheChannelsRunTheHandler) {
  catalog::ForEach([](const catalog::Descriptor& d) {
    EXPECT_EQ(HookRowOf(d.runtime) != nullptr, HasHookRow(d)) << d.id;
  });
}

// The hosts that run Claude Code's hooks are told apart in one order: by
// Grok Build's environment, Cursor's payload, then Cortex Code's.
TEST(HookTable, ClaudeHooksHostsKeepTheirOrder) {
  std::vector<std::pair<int, Runtime>> hosts;
  catalog::ForEach([&](const catalog::Descriptor& d) {
    const HookRow* row = HookRowOf(d.runtime);
    if (row && row->runs_claude_hooks) hosts.emplace_back(row->claude_hooks_order, d.runtime);
  });
  std::sort(hosts.begin(), hosts.end());
  ASSERT_EQ(hosts.size(), 3u);
  EXPECT_EQ(hosts[0], std::make_pair(1, Runtime::kGrokBuild));
  EXPECT_EQ(hosts[1], std::make_pair(2, Runtime::kCursor));
  EXPECT_EQ(hosts[2], std::make_pair(3, Runtime::kCortexCode));
}

// A flavour's event command runs its base's mapping; Prime Agent shares the
// Pi family's.
TEST(HookTable, FlavoursShareTheirBasesEventCommand) {
  struct Case {
    Runtime runtime, base;
  };
  for (const Case& c :
       {Case{Runtime::kKiloCode, Runtime::kOpenCode}, Case{Runtime::kOhMyPi, Runtime::kPi},
        Case{Runtime::kSenpi, Runtime::kPi}, Case{Runtime::kPrimeAgent, Runtime::kPi}}) {
    ASSERT_NE(HookRowOf(c.runtime), nullptr) << catalog::Id(c.runtime);
    EXPECT_NE(HookRowOf(c.runtime)->run_event_command, nullptr) << catalog::Id(c.runtime);
    EXPECT_EQ(HookRowOf(c.runtime)->run_event_command, HookRowOf(c.base)->run_event_command)
        << catalog::Id(c.runtime);
  }
}

// Each runtime with an event command has a row that runs it; a word no
// runtime owns runs nothing.
TEST(HookTable, EveryEventCommandHasItsRunner) {
  catalog::ForEach([](const catalog::Descriptor& d) {
    if (d.event_command.empty()) return;
    const HookRow* row = HookRowOf(d.runtime);
    ASSERT_NE(row, nullptr) << d.id;
    EXPECT_NE(row->run_event_command, nullptr) << d.id;
  });
  EXPECT_FALSE(RunEventCommand("no-such-event").has_value());
}

}  // namespace
}  // namespace wispen::hookhandler::dispatch
