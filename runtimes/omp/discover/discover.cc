// Oh My Pi: its agent folder and whether Wispen's extension is in it.
#include "runtimes/omp/discover/discover.h"

#include "internal/endpoint/harness/detect/extension_rule.h"
#include "runtimes/catalog/catalog.h"
#include "runtimes/omp/install/omp.h"

namespace wispen::runtimes::omp::discover {

endpoint::harness::Harness Detect() {
  return endpoint::harness::DiscoverAgentExtension<catalog::Runtime::kOhMyPi>(
      endpoint::hooks::OmpExtensionPath);
}

}  // namespace wispen::runtimes::omp::discover
