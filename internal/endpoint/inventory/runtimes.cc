// The inventory's walk over the runtimes: the order their candidates are
// listed in (each row's inventory_order) and each runtime's inventory parts,
// from the discovery table.
#include <algorithm>
#include <utility>

#include "internal/endpoint/harness/detect/discover_row.h"
#include "internal/endpoint/inventory/inventory_detail.h"

namespace wispen::endpoint::inventory::detail {

namespace catalog = runtimes::catalog;

const std::vector<catalog::Runtime>& InventoryOrder() {
  // The order the scan has always listed configuration files in.
  static const std::vector<catalog::Runtime> order = [] {
    std::vector<std::pair<uint8_t, catalog::Runtime>> ranked;
    catalog::ForEach([&](const catalog::Descriptor& d) {
      const harness::DiscoverRow* row = harness::DiscoverRowOf(d.runtime);
      if (row != nullptr && row->inventory != nullptr) {
        ranked.emplace_back(row->inventory_order, d.runtime);
      }
    });
    std::ranges::sort(ranked);
    std::vector<catalog::Runtime> out;
    out.reserve(ranked.size());
    for (const auto& [rank, r] : ranked) out.push_back(r);
    return out;
  }();
  return order;
}

harness::InventoryParts PartsOf(catalog::Runtime r) {
  const harness::DiscoverRow* row = harness::DiscoverRowOf(r);
  if (row == nullptr || row->inventory == nullptr) return {};
  return row->inventory();
}

}  // namespace wispen::endpoint::inventory::detail
