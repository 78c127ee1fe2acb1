// What discovery and the inventory ask one runtime, as a row of plain data
// and function pointers: how it is found on this machine and its status,
// and what the inventory looks for of it. Every runtime with a folder
// defines its row, `discover_rows::<enumerator>`, in its folder's discover/;
// runtimes/tables/discover_table.cc assembles the table from
// runtimes/runtimes.def, so such a runtime without its row does not link.
#pragma once

#include <cstdint>

#include "internal/endpoint/harness/detect/candidates.h"
#include "internal/endpoint/harness/detect/detect.h"
#include "runtimes/catalog/catalog.h"

namespace wispen::endpoint::harness {

struct DiscoverRow {
  // Its place in the registry, the order DiscoverAll returns the records
  // in, from 1.
  uint8_t discovery_order = 0;
  // The record of the runtime on this machine; never fails.
  Harness (*detect)() = nullptr;
  // What the inventory looks for of it; null where no configuration of its
  // holds MCP servers or the system's hooks.
  InventoryParts (*inventory)() = nullptr;
  // Its place in the inventory's listing of configuration files, from 1;
  // set exactly where `inventory` is.
  uint8_t inventory_order = 0;
};

// Whether the descriptor's runtime has a discovery row: it has a folder,
// so something of it may be on this machine.
constexpr bool HasDiscoverRow(const runtimes::catalog::Descriptor& d) { return !d.folder.empty(); }

// One row per runtime of the list, defined in the runtime's discover/ folder
// where HasDiscoverRow holds (the others are declared and never defined).
namespace discover_rows {
#define WISPEN_RUNTIME(E, folder) extern const DiscoverRow E;
#include "runtimes/runtimes.def"
#undef WISPEN_RUNTIME
}  // namespace discover_rows

// The row of `r`; null for a runtime without a folder.
const DiscoverRow* DiscoverRowOf(runtimes::catalog::Runtime r);

}  // namespace wispen::endpoint::harness
