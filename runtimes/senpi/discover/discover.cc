// Senpi: its agent folder and whether Wispen's extension is in it.
#include "runtimes/senpi/discover/discover.h"

#include "internal/endpoint/harness/detect/extension_rule.h"
#include "runtimes/catalog/catalog.h"
#include "runtimes/senpi/install/senpi.h"

namespace wispen::runtimes::senpi::discover {

endpoint::harness::Harness Detect() {
  return endpoint::harness::DiscoverAgentExtension<catalog::Runtime::kSenpi>(
      endpoint::hooks::OmoExtensionPath);
}

}  // namespace wispen::runtimes::senpi::discover
