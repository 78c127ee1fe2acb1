// Prime Agent: its agent folder and whether Wispen's extension is in it.
#include "runtimes/prime/discover/discover.h"

#include "internal/endpoint/harness/detect/extension_rule.h"
#include "runtimes/catalog/catalog.h"
#include "runtimes/prime/install/prime.h"

namespace wispen::runtimes::prime::discover {

endpoint::harness::Harness Detect() {
  return endpoint::harness::DiscoverAgentExtension<catalog::Runtime::kPrimeAgent>(
      endpoint::hooks::PrimeExtensionPath);
}

}  // namespace wispen::runtimes::prime::discover
