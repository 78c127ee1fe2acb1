// Senpi: its agent folder and whether Wispen's extension is in it.
#include "runtimes/senpi/discover/discover.h"

#include <cstddef>
#include <string_view>

#include "internal/endpoint/harness/detect/detect.h"
#include "runtimes/catalog/catalog.h"
#include "runtimes/catalog/descriptors.h"
#include "runtimes/senpi/install/senpi.h"

namespace wispen::runtimes::senpi::discover {

namespace hooks = endpoint::hooks;
using endpoint::harness::AgentFolderExists;
using endpoint::harness::DiscoverExtension;
using endpoint::harness::ExtensionRuntime;
using endpoint::harness::Harness;

// The shared rule probes one executable: the descriptor's only one.
constexpr std::string_view kExecutable =
    catalog::kDescriptors[static_cast<size_t>(catalog::Runtime::kSenpi)].executables;
static_assert(!kExecutable.empty() && kExecutable.find('\n') == std::string_view::npos,
              "the rule probes one executable");

Harness Detect() {
  static const ExtensionRuntime kOmo{
      catalog::Runtime::kSenpi,
      kExecutable,
      "Senpi extension directory",
      hooks::OmoExtensionPath,
      {catalog::Describe(catalog::Runtime::kSenpi).install_marker,
       "Wispen Senpi extension was not found",
       "Senpi extension file exists but Wispen endpoint extension was not found",
       "Wispen Senpi extension is configured"}};
  return DiscoverExtension(kOmo, AgentFolderExists);
}

}  // namespace wispen::runtimes::senpi::discover
