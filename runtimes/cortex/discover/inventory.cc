// What the inventory looks for of this runtime: the hook files its
// descriptor names, what in them is the system's own.
#include "internal/endpoint/harness/detect/hook_file_candidates.h"
#include "runtimes/catalog/catalog.h"
#include "runtimes/cortex/discover/discover.h"
#include "runtimes/cortex/install/cortex.h"

namespace wispen::runtimes::cortex::discover {

endpoint::harness::InventoryParts Inventory() {
  return endpoint::harness::ResolvedHookFilesInventory<catalog::Runtime::kCortexCode,
                                                       endpoint::hooks::CortexHomeDirForHome,
                                                       endpoint::harness::kHookConfig>();
}

}  // namespace wispen::runtimes::cortex::discover
