// What the inventory looks for of this runtime: the hook files its
// descriptor names, what in them is the system's own.
#include "internal/endpoint/harness/detect/hook_file_candidates.h"
#include "runtimes/auggie/discover/discover.h"
#include "runtimes/auggie/install/auggie.h"
#include "runtimes/catalog/catalog.h"

namespace wispen::runtimes::auggie::discover {

endpoint::harness::InventoryParts Inventory() {
  return endpoint::harness::ResolvedHookFilesInventory<catalog::Runtime::kAuggie,
                                                       endpoint::hooks::AuggieAgentDirForHome,
                                                       endpoint::harness::kNativeConfig>();
}

}  // namespace wispen::runtimes::auggie::discover
