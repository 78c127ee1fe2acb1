// What the inventory looks for of this runtime: the hook files its
// descriptor names, what in them is the system's own.
#include "internal/endpoint/harness/detect/hook_file_candidates.h"
#include "runtimes/catalog/catalog.h"
#include "runtimes/devindesktop/discover/discover.h"

namespace wispen::runtimes::devindesktop::discover {

endpoint::harness::InventoryParts Inventory() {
  return endpoint::harness::DescriptorHookFilesInventory<catalog::Runtime::kDevinDesktop>();
}

}  // namespace wispen::runtimes::devindesktop::discover
