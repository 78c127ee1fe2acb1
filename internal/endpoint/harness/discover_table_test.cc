// The discovery table as the walk reads it: a row for every runtime with a
// folder and none for the others, the registry walked in list order, and the
// inventory's places set exactly where a row has inventory parts.
#include <gtest/gtest.h>

#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "internal/endpoint/harness/detect/discover_row.h"
#include "internal/endpoint/harness/harness.h"
#include "runtimes/catalog/catalog.h"

namespace wispen::endpoint::harness {
namespace {

namespace catalog = runtimes::catalog;

TEST(DiscoverTable, RowExactlyForRuntimesWithAFolder) {
  catalog::ForEach([](const catalog::Descriptor& d) {
    const DiscoverRow* row = DiscoverRowOf(d.runtime);
    EXPECT_EQ(row != nullptr, !d.folder.empty()) << d.id;
    if (row != nullptr) {
      EXPECT_NE(row->detect, nullptr) << d.id;
    } else {
      EXPECT_FALSE(Discover(d.runtime).has_value()) << d.id;
    }
  });
}

TEST(DiscoverTable, InventoryPlaceExactlyWhereInventoryIsSet) {
  catalog::ForEach([](const catalog::Descriptor& d) {
    const DiscoverRow* row = DiscoverRowOf(d.runtime);
    if (row == nullptr) return;
    EXPECT_GT(row->discovery_order, 0) << d.id;
    EXPECT_EQ(row->inventory != nullptr, row->inventory_order > 0) << d.id;
  });
}

// Places from 1 to N, one runtime each, for both orders a row gives.
TEST(DiscoverTable, PlacesAreOneToN) {
  struct Case {
    const char* name;
    uint8_t DiscoverRow::*place;
  };
  for (const Case& c : {Case{"discovery", &DiscoverRow::discovery_order},
                        Case{"inventory", &DiscoverRow::inventory_order}}) {
    std::set<int> places;
    size_t placed = 0;
    catalog::ForEach([&](const catalog::Descriptor& d) {
      const DiscoverRow* row = DiscoverRowOf(d.runtime);
      if (row == nullptr || row->*c.place == 0) return;
      ++placed;
      EXPECT_TRUE(places.insert(row->*c.place).second)
          << c.name << ": " << d.id << " shares place " << int(row->*c.place);
    });
    ASSERT_FALSE(places.empty()) << c.name;
    EXPECT_EQ(places.size(), placed) << c.name;
    EXPECT_EQ(*places.begin(), 1) << c.name;
    EXPECT_EQ(*places.rbegin(), static_cast<int>(placed)) << c.name;
  }
}

TEST(DiscoverTable, RegistryAndDiscoverAllKeepTheRegistrysOrder) {
  const std::vector<std::string> want = {
      "claude_code",   "codex_cli",     "gemini_cli",  "antigravity_cli",  "copilot_cli",
      "opencode",      "kilo_code",     "cline",       "pi_cli",           "omp",
      "openclaw",      "grok",          "prime_agent", "omo_senpi",        "amp",
      "vercel_fx",     "zed_agent",     "warp",        "deepseek_harness", "qwen_code",
      "kimi_code",     "cortex_code",   "auggie",      "mistral_vibe",     "junie_cli",
      "crush",         "kiro",          "goose",       "muse_code",        "openhands",
      "hermes",        "factory",       "vscode",      "cursor",           "devin-cli",
      "devin-desktop", "claude_cowork", "harness2",
  };
  std::vector<std::string> registry;
  for (const RegistryRow& row : Registry()) registry.emplace_back(row.name);
  EXPECT_EQ(registry, want);
}

}  // namespace
}  // namespace wispen::endpoint::harness
