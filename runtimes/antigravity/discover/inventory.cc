// What the inventory looks for of this runtime: the hook files its
// descriptor names, what in them is the system's own.
#include "internal/endpoint/harness/detect/hook_file_candidates.h"
#include "runtimes/antigravity/discover/discover.h"
#include "runtimes/catalog/catalog.h"

namespace wispen::runtimes::antigravity::discover {

endpoint::harness::InventoryParts Inventory() {
  return endpoint::harness::DescriptorHookFilesInventory<catalog::Runtime::kAntigravity>();
}

}  // namespace wispen::runtimes::antigravity::discover
