// Prime Agent: its agent folder and whether Wispen's extension is in it.
#include "runtimes/prime/discover/discover.h"

#include <cstddef>
#include <string_view>

#include "internal/endpoint/harness/detect/detect.h"
#include "runtimes/catalog/catalog.h"
#include "runtimes/catalog/descriptors.h"
#include "runtimes/prime/install/prime.h"

namespace wispen::runtimes::prime::discover {

namespace hooks = endpoint::hooks;
using endpoint::harness::AgentFolderExists;
using endpoint::harness::DiscoverExtension;
using endpoint::harness::ExtensionRuntime;
using endpoint::harness::Harness;

// The shared rule probes one executable: the descriptor's only one.
constexpr std::string_view kExecutable =
    catalog::kDescriptors[static_cast<size_t>(catalog::Runtime::kPrimeAgent)].executables;
static_assert(!kExecutable.empty() && kExecutable.find('\n') == std::string_view::npos,
              "the rule probes one executable");

Harness Detect() {
  static const ExtensionRuntime kPrime{
      catalog::Runtime::kPrimeAgent,
      kExecutable,
      "Prime Agent extension directory",
      hooks::PrimeExtensionPath,
      {catalog::Describe(catalog::Runtime::kPrimeAgent).install_marker,
       "Wispen Prime Agent extension was not found",
       "Prime Agent extension file exists but Wispen endpoint extension was not found",
       "Wispen Prime Agent extension is configured"}};
  return DiscoverExtension(kPrime, AgentFolderExists);
}

}  // namespace wispen::runtimes::prime::discover
