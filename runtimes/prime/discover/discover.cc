// Prime Agent: its agent folder and whether Wispen's extension is in it.
#include "runtimes/prime/discover/discover.h"

#include "internal/endpoint/harness/detect/detect.h"
#include "runtimes/prime/install/prime.h"

namespace wispen::runtimes::prime::discover {

namespace hooks = endpoint::hooks;
using endpoint::harness::AgentFolderExists;
using endpoint::harness::DiscoverExtension;
using endpoint::harness::ExtensionRuntime;
using endpoint::harness::Harness;

Harness Detect() {
  static constexpr ExtensionRuntime kPrime{
      catalog::Runtime::kPrimeAgent,
      "prime-agent",
      "Prime Agent extension directory",
      hooks::PrimeExtensionPath,
      {"wispen-managed-prime-extension:v1", "Wispen Prime Agent extension was not found",
       "Prime Agent extension file exists but Wispen endpoint extension was not found",
       "Wispen Prime Agent extension is configured"}};
  return DiscoverExtension(kPrime, AgentFolderExists);
}

}  // namespace wispen::runtimes::prime::discover
