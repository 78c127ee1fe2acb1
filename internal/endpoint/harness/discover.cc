// The walk over the catalogue: the runtimes with a discovery row, in each
// row's discovery_order (the registry's order), the registry's rows from
// their descriptors, and each runtime's detection through its row.
#include <algorithm>
#include <optional>
#include <utility>
#include <vector>

#include "internal/endpoint/harness/detect/detect.h"
#include "internal/endpoint/harness/detect/discover_row.h"
#include "internal/endpoint/harness/harness.h"

namespace wispen::endpoint::harness {

namespace catalog = runtimes::catalog;

namespace {

// The runtimes with a discovery row, in the registry's order.
const std::vector<catalog::Runtime>& RegistryOrder() {
  static const std::vector<catalog::Runtime> order = [] {
    std::vector<std::pair<uint8_t, catalog::Runtime>> ranked;
    catalog::ForEach([&](const catalog::Descriptor& d) {
      if (const DiscoverRow* row = DiscoverRowOf(d.runtime)) {
        ranked.emplace_back(row->discovery_order, d.runtime);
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

}  // namespace

const std::vector<RegistryRow>& Registry() {
  static const std::vector<RegistryRow> rows = [] {
    std::vector<RegistryRow> out;
    for (catalog::Runtime r : RegistryOrder()) {
      const catalog::Descriptor& d = catalog::Describe(r);
      out.push_back({d.id, d.display_name, d.discovery});
    }
    return out;
  }();
  return rows;
}

std::optional<Harness> Discover(catalog::Runtime r) {
  const DiscoverRow* row = DiscoverRowOf(r);
  if (row == nullptr) return std::nullopt;
  return row->detect();
}

std::vector<Harness> DiscoverAll() {
  // Every runtime looks up its executables: each PATH folder is read once.
  PathListingScope listing;
  std::vector<Harness> out;
  out.reserve(RegistryOrder().size());
  for (catalog::Runtime r : RegistryOrder()) out.push_back(DiscoverRowOf(r)->detect());
  return out;
}

}  // namespace wispen::endpoint::harness
