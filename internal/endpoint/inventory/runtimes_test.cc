// The inventory's listing order of runtimes, read from the discovery rows,
// and the parts of a runtime it looks nothing for.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/endpoint/inventory/inventory_detail.h"
#include "runtimes/catalog/catalog.h"

namespace wispen::endpoint::inventory::detail {
namespace {

namespace catalog = runtimes::catalog;

TEST(InventoryRuntimes, ListingOrderIsTheScansOrder) {
  std::vector<std::string> ids;
  for (catalog::Runtime r : InventoryOrder()) ids.emplace_back(catalog::Describe(r).id);
  const std::vector<std::string> want = {
      "claude_code",
      "codex_cli",
      "cursor",
      "gemini_cli",
      "antigravity_cli",
      "vscode",
      "factory",
      "copilot_cli",
      "opencode",
      "kilo_code",
      "cline",
      "pi_cli",
      "omp",
      "openclaw",
      "prime_agent",
      "omo_senpi",
      "amp",
      "hermes",
      "devin-cli",
      "devin-desktop",
      "grok",
      "qwen_code",
      "muse_code",
      "openhands",
      "kiro",
      "goose",
      "deepseek_harness",
      "kimi_code",
      "cortex_code",
      "auggie",
      "mistral_vibe",
      "junie_cli",
      "vercel_fx",
  };
  EXPECT_EQ(ids, want);
}

TEST(InventoryRuntimes, PartsOfARuntimeOutsideTheListingAreEmpty) {
  catalog::ForEach([](const catalog::Descriptor& d) {
    bool listed = false;
    for (catalog::Runtime r : InventoryOrder()) listed = listed || r == d.runtime;
    harness::InventoryParts parts = PartsOf(d.runtime);
    if (!listed) {
      EXPECT_EQ(parts.candidates, nullptr) << d.id;
      EXPECT_EQ(parts.managed, nullptr) << d.id;
      EXPECT_EQ(parts.skill_roots, nullptr) << d.id;
    } else {
      EXPECT_TRUE(parts.candidates != nullptr || parts.skill_roots != nullptr ||
                  parts.managed != nullptr)
          << d.id;
    }
  });
}

}  // namespace
}  // namespace wispen::endpoint::inventory::detail
